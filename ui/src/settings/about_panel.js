// About: the installed version and the update check.
import { invoke, errorText, shell } from '../shell/bridge.js';
import { byId, setText } from '../shell/dom.js';
import { uiState } from '../shell/state.js';
import { showToast } from '../shell/toast.js';

export const RELEASE_PAGE = 'https://quorvane.app/releases';
const MANAGED_TEXT = 'Updates are installed automatically by your package manager.';
const MANAGED_LABEL = 'Managed by package manager';
const UP_TO_DATE_MS = 2200;
let releasePage = null;
let resetTimer = null;

const button = () => byId('check-settings-update-button');

function setButton(label, disabled) {
  const element = button();
  if (!element) return;
  element.textContent = label;
  element.disabled = disabled;
}

function markManaged() {
  uiState.storeManaged = true;
  button()?.classList.add('store-managed');
  setButton(MANAGED_LABEL, true);
  setText('settings-update-copy', MANAGED_TEXT);
}

export async function showVersion() {
  try {
    const version = await shell().app.getVersion();
    if (typeof version === 'string' && version) uiState.appVersion = version;
  } catch {
    // the built-in version stays
  }
  setText('settings-sidebar-version', `v${uiState.appVersion}`);
  setText('settings-version-label', `Quorvane v${uiState.appVersion}`);
  try {
    const status = await invoke('get_update_status', {});
    uiState.storeManaged = status?.managed_by_store === true;
    if (uiState.storeManaged) markManaged();
  } catch {
    // the button stays usable
  }
}

// The backend's refusal of a build that names no update service: trying again cannot help.
const NO_UPDATE_SERVICE = /^Could not start the update check: this build has no update service address/;

export async function checkForUpdates() {
  const element = button();
  if (!element || element.classList.contains('store-managed')) return;
  if (releasePage) {
    try {
      await invoke('open_url', { url: releasePage });
    } catch (error) {
      showToast(errorText(error), 'error');
    }
    return;
  }
  clearTimeout(resetTimer);
  setButton('Checking…', true);
  setText('settings-update-copy', 'Checking the Quorvane release channel…');
  try {
    const status = await invoke('force_check_update', {});
    if (status?.managed_by_store === true) {
      markManaged();
    } else if (status?.update_available === true) {
      const description = typeof status.description === 'string' ? status.description : '';
      setText('settings-update-copy', `Version ${String(status.latest_version ?? '')} is available. ${description}`.trim());
      setButton('View release', false);
      releasePage = RELEASE_PAGE;
    } else {
      releasePage = null;
      setText('settings-update-copy', `Up to date · Quorvane ${String(status?.current_version ?? uiState.appVersion)}`);
      setButton('Up to date', true);
      resetTimer = setTimeout(() => setButton('Check for updates', false), UP_TO_DATE_MS);
    }
  } catch (error) {
    releasePage = null;
    const reason = errorText(error);
    // The backend's own reason stays in the panel; the toast vanishes.
    setText('settings-update-copy', reason);
    if (NO_UPDATE_SERVICE.test(reason)) setButton('Not available', true);
    else setButton('Try again', false);
    showToast(`Could not check for updates: ${reason}`, 'error');
  }
}

export function wireAboutPanel() {
  button()?.addEventListener('click', checkForUpdates);
}
