// General: theme, launch at login, notifications, the tray-only switch and the consent reminder.
import { invoke, errorText, shell } from '../shell/bridge.js';
import { byId, setText } from '../shell/dom.js';
import { uiState } from '../shell/state.js';
import { readStored, STORAGE_KEYS, writeStored } from '../shell/storage.js';
import { normaliseTheme, saveTheme } from '../shell/theme.js';
import { showToast } from '../shell/toast.js';
import { renderShortcutTexts } from '../home/shortcuts.js';

const checkbox = (id, checked) => {
  const box = byId(id);
  if (box) box.checked = Boolean(checked);
  return box;
};

let autostartRequest = 0;
export async function renderGeneralSettings() {
  const theme = normaliseTheme(uiState.settings?.theme);
  for (const name of ['system', 'light', 'dark']) checkbox(`theme-${name}`, name === theme);
  checkbox('settings-notifications-toggle', uiState.settings?.notifications_enabled !== false);
  renderShortcutTexts();
  const request = ++autostartRequest;
  const toggle = byId('settings-launch-login-toggle');
  try {
    const enabled = await invoke('is_autostart_enabled', {});
    if (request !== autostartRequest) return;
    checkbox('settings-launch-login-toggle', enabled === true);
    if (toggle) toggle.disabled = false;
    setText('settings-launch-login-copy', 'Ready before your first meeting.');
  } catch {
    if (request !== autostartRequest) return;
    checkbox('settings-launch-login-toggle', false);
    if (toggle) toggle.disabled = true;
    setText('settings-launch-login-copy', 'Not available in this build.');
  }
}

export async function setLaunchAtLogin(enabled) {
  try {
    await invoke(enabled ? 'enable_autostart' : 'disable_autostart', {});
    showToast(enabled ? 'Quorvane will start when you sign in.' : 'Quorvane will no longer start at login.');
  } catch (error) {
    showToast(errorText(error), 'error');
  }
  await renderGeneralSettings();
}

export async function setNotifications(enabled) {
  if (!uiState.settings) {
    renderGeneralSettings();
    return;
  }
  try {
    uiState.settings = await invoke('update_settings', { updates: { notifications_enabled: Boolean(enabled) } });
    if (enabled) {
      try {
        const notification = shell().notification;
        if (!(await notification.isPermissionGranted())) await notification.requestPermission();
      } catch {
        // the page's own messages still show
      }
    }
  } catch (error) {
    showToast(`Could not update notifications: ${errorText(error)}`, 'error');
  }
  await renderGeneralSettings();
}

export function renderTrayOnly() {
  const on = uiState.settings?.hide_dock_icon === true;
  checkbox('settings-hide-dock-icon-toggle', on);
  setText('settings-app-presence-copy', on
    ? 'Hidden from the taskbar; Quorvane stays available in the system tray.'
    : 'Keep Quorvane in both the taskbar and system tray.');
}

export async function setTrayOnly(enabled) {
  if (!uiState.settings) {
    renderTrayOnly();
    return;
  }
  try {
    uiState.settings = await invoke('update_settings', { updates: { hide_dock_icon: Boolean(enabled) } });
    renderTrayOnly();
    showToast(uiState.settings?.hide_dock_icon === true
      ? 'Quorvane will stay available from the system tray.'
      : 'Quorvane is visible in the taskbar.');
  } catch (error) {
    renderTrayOnly();
    showToast(`Could not change app visibility: ${errorText(error)}`, 'error');
  }
}

export function renderConsentSwitch() {
  checkbox('settings-consent-toggle', readStored(STORAGE_KEYS.consentReminder) !== 'dismissed');
}

function setConsentReminder(on) {
  writeStored(STORAGE_KEYS.consentReminder, on ? 'shown' : 'dismissed');
  showToast(on ? 'The consent reminder shows before each recording.' : 'The consent reminder is off.');
}

export function wireGeneralPanel() {
  for (const name of ['system', 'light', 'dark']) {
    byId(`theme-${name}`)?.addEventListener('change', (event) => {
      if (event.target.checked) saveTheme(name);
    });
  }
  byId('settings-launch-login-toggle')?.addEventListener('change', (event) => setLaunchAtLogin(event.target.checked));
  byId('settings-notifications-toggle')?.addEventListener('change', (event) => setNotifications(event.target.checked));
  byId('settings-hide-dock-icon-toggle')?.addEventListener('change', (event) => setTrayOnly(event.target.checked));
  byId('settings-consent-toggle')?.addEventListener('change', (event) => setConsentReminder(event.target.checked));
}
