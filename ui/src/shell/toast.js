// The toast: one error line and one info line. It moves into the top-most open dialog so that
// it shows above modal dialogs, and back to the body when that dialog closes.
import { byId, openDialogs } from './dom.js';

const ERROR_MS = 10000;
const INFO_MS = 5000;
let errorTimer = null;
let infoTimer = null;
const watchedDialogs = new WeakSet();

function placeToast(toast) {
  const dialogs = openDialogs();
  const host = dialogs.length ? dialogs[dialogs.length - 1] : document.body;
  if (toast.parentElement !== host) host.appendChild(toast);
  if (host !== document.body && !watchedDialogs.has(host)) {
    watchedDialogs.add(host);
    host.addEventListener('close', () => {
      const current = byId('toast');
      if (current && current.parentElement === host) placeToast(current);
    });
  }
}

function renderToast() {
  const toast = byId('toast');
  if (!toast) return;
  const errorText = byId('toast-error-message').textContent;
  const infoText = byId('toast-message').textContent;
  const hasText = Boolean(errorText || infoText);
  toast.className = ['toast', hasText ? 'show' : '', errorText ? 'error' : ''].filter(Boolean).join(' ');
  byId('dismiss-toast').classList.toggle('hidden', !hasText);
  if (!hasText && toast.parentElement !== document.body) document.body.appendChild(toast);
}

export function showToast(text, kind = 'info') {
  const toast = byId('toast');
  if (!toast) return;
  placeToast(toast);
  const message = String(text ?? '');
  if (kind === 'error') {
    clearTimeout(errorTimer);
    clearTimeout(infoTimer);
    byId('toast-message').textContent = '';
    byId('toast-error-message').textContent = message;
    errorTimer = setTimeout(() => {
      byId('toast-error-message').textContent = '';
      renderToast();
    }, ERROR_MS);
  } else {
    clearTimeout(infoTimer);
    byId('toast-message').textContent = message;
    infoTimer = setTimeout(() => {
      byId('toast-message').textContent = '';
      renderToast();
    }, INFO_MS);
  }
  renderToast();
}

export function dismissToast() {
  clearTimeout(errorTimer);
  clearTimeout(infoTimer);
  byId('toast-error-message').textContent = '';
  byId('toast-message').textContent = '';
  renderToast();
}

export function wireToast() {
  byId('dismiss-toast')?.addEventListener('click', dismissToast);
}
