// System notifications, shown only when the user has them on, silent mode is off and the
// window does not have the focus. Every failure is ignored.
import { shell } from './bridge.js';
import { uiState } from './state.js';

// The web view's own permission when it is decided, else the shell's; when not granted the
// page asks once more and shows the notification only on "granted".
async function permitted() {
  const decided = typeof Notification !== 'undefined' ? Notification.permission : 'default';
  const notification = shell().notification;
  const granted = decided === 'default' ? await notification.isPermissionGranted() : decided === 'granted';
  if (granted) return true;
  return (await notification.requestPermission()) === 'granted';
}

export async function notifyUser(title, body) {
  try {
    const settings = uiState.settings || {};
    if (settings.notifications_enabled === false || settings.silent_mode_enabled === true) return;
    if (document.hasFocus()) return;
    if (!(await permitted())) return;
    await shell().notification.send({ title: String(title), body: String(body) });
  } catch {
    // Notifications are a courtesy; the page shows its own messages as well.
  }
}
