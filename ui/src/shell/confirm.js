// The shared confirm dialog: resolves true for the confirm button, false for Cancel or Escape.
import { byId } from './dom.js';

export function confirmAction(title, body, confirmLabel = 'Confirm', danger = false) {
  const dialog = byId('confirm-dialog');
  byId('confirm-dialog-title').textContent = String(title ?? '');
  byId('confirm-dialog-body').textContent = String(body ?? '');
  byId('confirm-dialog-accept').textContent = String(confirmLabel || 'Confirm');
  dialog.classList.toggle('danger', Boolean(danger));
  dialog.returnValue = '';
  return new Promise((resolve) => {
    const onClose = () => {
      dialog.removeEventListener('close', onClose);
      resolve(dialog.returnValue === 'confirm');
    };
    dialog.addEventListener('close', onClose);
    if (!dialog.open) dialog.showModal();
  });
}
