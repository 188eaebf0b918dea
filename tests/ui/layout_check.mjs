// The page's layout checks, shared by the page tests (Chromium) and the real-app tests (WebKitGTK).
// Each is a self-contained function that runs in the page (pass it to the browser as it is, or
// as its source text) and answers a list of readable problems.

// Runs in the page: every visible piece of text that is cut by a clipping box (or by the window)
// or that overlaps another visible text or control. Answers a list of readable problems.
// With `clicks`, also what stops a user's click or a look at the page in the real window:
// - a visible control whose centre does not hit-test to the control itself;
// - a control under the band where an overlay scrollbar (`overlayScrollbar` px wide, drawn over
//   the right edge of a scrolling box that reserves it no room) takes the pointer; the page's
//   hit-testing does not see that scrollbar, so it is computed;
// - a box that scrolls sideways, and a document larger than the window.
export function layoutProblems({ clicks = false, overlayScrollbar = 0 } = {}) {
  const problems = [];
  const describe = (el) => `${el.tagName.toLowerCase()}${el.id ? `#${el.id}` : ''}${el.className && typeof el.className === 'string' ? `.${el.className.trim().split(/\s+/).join('.')}` : ''}`;
  // Under a modal dialog, or a fixed layer covering the whole window, only that layer and what
  // lies above it (the toast) count.
  const visible = (el) => el.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true });
  const layers = Array.from(document.querySelectorAll('dialog[open]')).filter((d) => d.matches(':modal'));
  for (const el of document.body.children) {
    if (el.tagName === 'DIALOG' || !visible(el) || getComputedStyle(el).position !== 'fixed') continue;
    const r = el.getBoundingClientRect();
    if (r.left <= 0 && r.top <= 0 && r.right >= innerWidth && r.bottom >= innerHeight) layers.push(el);
  }
  const toast = document.getElementById('toast');
  const shown = (el) => visible(el) && !el.closest('.visually-hidden, .sprite')
    && (!layers.length || layers.some((d) => d.contains(el)) || (toast && toast.contains(el)));
  // The part of a box that its scrolling ancestors show: text or a control scrolled out of view
  // overlaps nothing (null when none of it is shown).
  const inScrollView = (el, rect) => {
    let { left, top, right, bottom } = rect;
    for (let a = el.parentElement; a && a !== document.documentElement; a = a.parentElement) {
      const style = getComputedStyle(a);
      if (style.overflowY !== 'auto' && style.overflowY !== 'scroll') continue;
      const box = a.getBoundingClientRect();
      left = Math.max(left, box.left); top = Math.max(top, box.top);
      right = Math.min(right, box.right); bottom = Math.min(bottom, box.bottom);
    }
    return right > left && bottom > top ? { left, top, right, bottom } : null;
  };
  const boxes = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    if (!node.textContent.trim()) continue;
    const el = node.parentElement;
    if (!el || !shown(el) || el.closest('option, script, style')) continue;
    const range = document.createRange();
    range.selectNodeContents(node);
    for (const rect of range.getClientRects()) {
      if (rect.width < 1 || rect.height < 1) continue;
      boxes.push({ el, rect, text: node.textContent.trim().slice(0, 40) });
    }
    // Cut by its own box (ellipsis or hidden overflow).
    const style = getComputedStyle(el);
    if (style.overflowX !== 'visible' && el.scrollWidth > el.clientWidth + 1 && style.display !== 'inline') {
      problems.push(`text cut in ${describe(el)}: "${node.textContent.trim().slice(0, 40)}"`);
    }
  }
  const seen = new Set();
  for (const { el, rect, text } of boxes) {
    // Text that a scrolling box can bring into view is not cut by the boxes around that one, as
    // long as they show that scrolling box itself: from there on, its box is what must be seen.
    let span = rect;
    for (let a = el.parentElement; a && a !== document.documentElement; a = a.parentElement) {
      const style = getComputedStyle(a);
      if (style.overflowX === 'visible' && style.overflowY === 'visible') continue;
      const box = a.getBoundingClientRect();
      const scrollsY = style.overflowY === 'auto' || style.overflowY === 'scroll';
      const outX = rect.left < box.left - 1 || rect.right > box.right + 1;
      const outY = !scrollsY && (span.top < box.top - 1 || span.bottom > box.bottom + 1);
      if (scrollsY) span = box;
      if ((outX || outY) && !seen.has(el)) {
        seen.add(el);
        problems.push(`text cut by ${describe(a)}: "${text}"`);
      }
    }
  }
  const controls = Array.from(document.querySelectorAll('button, input, select, textarea, kbd, .switch-track'))
    .filter(shown).map((el) => ({ el, rect: inScrollView(el, el.getBoundingClientRect()) })).filter((c) => c.rect);
  const seenBoxes = boxes.map((b) => ({ ...b, rect: inScrollView(b.el, b.rect) })).filter((b) => b.rect);
  const overlap = (a, b) => Math.min(a.right, b.right) - Math.max(a.left, b.left) > 1
    && Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 1;
  const related = (a, b) => a === b || a.contains(b) || b.contains(a);
  for (let i = 0; i < seenBoxes.length; i += 1) {
    for (let j = i + 1; j < seenBoxes.length; j += 1) {
      const a = seenBoxes[i];
      const b = seenBoxes[j];
      if (!related(a.el, b.el) && overlap(a.rect, b.rect)) problems.push(`"${a.text}" overlaps "${b.text}"`);
    }
    for (const c of controls) {
      if (!related(seenBoxes[i].el, c.el) && overlap(seenBoxes[i].rect, c.rect)) {
        problems.push(`"${seenBoxes[i].text}" overlaps ${describe(c.el)}`);
      }
    }
  }
  if (!clicks) return problems;

  const vertical = (a) => {
    const style = getComputedStyle(a);
    return (style.overflowY === 'auto' || style.overflowY === 'scroll') && a.scrollHeight > a.clientHeight + 1;
  };
  for (const el of [document.documentElement, ...document.querySelectorAll('body *')]) {
    if (el !== document.documentElement && !shown(el)) continue;
    const style = getComputedStyle(el);
    const scrolls = el === document.documentElement || style.overflowX === 'auto' || style.overflowX === 'scroll';
    if (scrolls && el.scrollWidth > el.clientWidth + 1) {
      problems.push(`${describe(el)} scrolls sideways by ${el.scrollWidth - el.clientWidth} px`);
    }
  }
  // Text that leaves its button's padding and so touches, or crosses, the button's edge.
  for (const { el, rect, text } of boxes) {
    const button = el.closest('button');
    if (!button) continue;
    const style = getComputedStyle(button);
    const box = button.getBoundingClientRect();
    const inset = (side) => parseFloat(style[`padding${side}`]) + parseFloat(style[`border${side}Width`]);
    const room = Math.min(inset('Left'), inset('Right'));
    if (room >= 2 && (rect.left < box.left + inset('Left') - 1 || rect.right > box.right - inset('Right') + 1)) {
      problems.push(`"${text}" reaches the edge of ${describe(button)}`);
    }
  }
  const page = document.scrollingElement || document.documentElement;
  if (page.scrollHeight > innerHeight) problems.push(`the document is ${page.scrollHeight - innerHeight} px taller than the window`);

  // Form fields: a native list left to the system theme (WebKitGTK draws GTK's light field under
  // the page's own ink), and ink too faint against the colour actually behind it.
  const channels = (color) => (color.match(/[\d.]+/g) || []).map(Number);
  const luminance = ([r, g, b]) => {
    const lin = (c) => { const v = c / 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
    return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
  };
  const backdrop = (el) => {
    for (let a = el; a; a = a.parentElement) {
      const c = channels(getComputedStyle(a).backgroundColor);
      if (c.length >= 3 && (c.length === 3 || c[3] > 0.5)) return c;
    }
    return [255, 255, 255];
  };
  const fields = Array.from(document.querySelectorAll('select, textarea, input:not([type=checkbox]):not([type=radio]):not([type=range]):not([type=hidden])'))
    .filter(shown);
  for (const el of fields) {
    const style = getComputedStyle(el);
    const appearance = style.appearance || style.webkitAppearance;
    if (el.tagName === 'SELECT' && appearance !== 'none') {
      problems.push(`${describe(el)} is drawn in the system theme's colours (appearance ${appearance})`);
    }
    const [ink, back] = [luminance(channels(style.color)), luminance(backdrop(el))];
    const contrast = (Math.max(ink, back) + 0.05) / (Math.min(ink, back) + 0.05);
    if (contrast < 4.5) problems.push(`${describe(el)} has ink of contrast ${contrast.toFixed(1)} to its background`);
  }

  const clickable = Array.from(document.querySelectorAll('button, select, summary, a[href], .switch, .quality-card'))
    .filter((el) => shown(el) && !el.disabled);
  for (const el of clickable) {
    const rect = el.getBoundingClientRect();
    if (rect.width < 2 || rect.height < 2) continue;
    const x = rect.left + rect.width / 2;
    const y = rect.top + rect.height / 2;
    // Only what is in view now: a control scrolled out of its box is not looked at.
    let inView = x >= 0 && y >= 0 && x < innerWidth && y < innerHeight;
    for (let a = el.parentElement; inView && a && a !== document.documentElement; a = a.parentElement) {
      const style = getComputedStyle(a);
      if (style.overflowX === 'visible' && style.overflowY === 'visible') continue;
      const box = a.getBoundingClientRect();
      inView = x >= box.left && x < box.right && y >= box.top && y < box.bottom;
    }
    if (!inView) continue;
    const hit = document.elementFromPoint(x, y);
    if (!hit || !(hit === el || el.contains(hit))) {
      problems.push(`${describe(el)} is covered at its centre by ${hit ? describe(hit) : 'nothing'}`);
      continue;
    }
    if (!overlayScrollbar) continue;
    for (let a = el.parentElement; a && a !== document.documentElement; a = a.parentElement) {
      if (!vertical(a)) continue;
      const style = getComputedStyle(a);
      const borders = parseFloat(style.borderLeftWidth) + parseFloat(style.borderRightWidth);
      if (a.offsetWidth - borders - a.clientWidth > 1) continue;  // a scrollbar with room of its own
      const box = a.getBoundingClientRect();
      const edge = box.right - parseFloat(style.borderRightWidth);
      const top = Math.max(rect.top, box.top);
      const bottom = Math.min(rect.bottom, box.bottom);
      if (rect.right > edge - overlayScrollbar && rect.left < edge && bottom > top) {
        problems.push(`${describe(el)} lies under the overlay scrollbar of ${describe(a)}`);
      }
    }
  }
  return problems;
}
