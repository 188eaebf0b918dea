// Small document helpers. Element ids are the contract between the markup and the script;
// visibility is the class `hidden`; every value put into markup is escaped first.

export const byId = (id) => document.getElementById(id);

export function escapeHtml(value) {
  return String(value ?? '')
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#039;');
}

// A tagged template for markup: every interpolated value is escaped, except values made by
// `html` itself (so templates nest) and arrays of them (joined).
const SAFE = Symbol('safe markup');
export function html(strings, ...values) {
  let out = strings[0];
  values.forEach((value, i) => {
    out += markupOf(value) + strings[i + 1];
  });
  return { [SAFE]: true, text: out, toString() { return out; } };
}
function markupOf(value) {
  if (Array.isArray(value)) return value.map(markupOf).join('');
  if (value && value[SAFE]) return value.text;
  return escapeHtml(value);
}
// Replaces an element's content with markup made by `html`.
const written = new WeakMap();
export function setMarkup(element, markup) {
  if (!element) return;
  const text = markupOf(markup);
  element.innerHTML = text;
  written.set(element, text);
}

// The same, but leaves the content alone (its focus, a half-typed field) when the markup is the
// one this function or `setMarkup` wrote last.
export function setMarkupIfChanged(element, markup) {
  if (!element) return;
  const text = markupOf(markup);
  if (written.get(element) === text) return;
  element.innerHTML = text;
  written.set(element, text);
}

export function setHidden(target, hidden) {
  const element = typeof target === 'string' ? byId(target) : target;
  if (element) element.classList.toggle('hidden', Boolean(hidden));
}

export function setText(target, text) {
  const element = typeof target === 'string' ? byId(target) : target;
  if (element) element.textContent = text;
}

// Writes the text only when it differs, so that live regions are not announced again.
export function setTextIfChanged(target, text) {
  const element = typeof target === 'string' ? byId(target) : target;
  if (element && element.textContent !== text) element.textContent = text;
}

// Writes into the polite status region only when the phase differs from the last one written.
export function announceProcessing(phase, text) {
  const region = byId('processing-announcement');
  if (!region || region.dataset.phase === String(phase)) return;
  region.dataset.phase = String(phase);
  region.textContent = text;
}

export function openDialogs() {
  return Array.from(document.querySelectorAll('dialog[open]'));
}

export function isTextField(element) {
  if (!element) return false;
  if (element.isContentEditable) return true;
  const tag = element.tagName;
  if (tag === 'TEXTAREA' || tag === 'SELECT') return true;
  if (element.getAttribute && element.getAttribute('role') === 'listbox') return true;
  if (tag !== 'INPUT') return false;
  return !['checkbox', 'radio', 'button', 'submit', 'reset', 'range', 'color', 'file'].includes(element.type);
}
