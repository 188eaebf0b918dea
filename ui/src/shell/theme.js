// Light, dark or following the system; the choice is kept under "quorvane-theme".
import { invoke } from './bridge.js';
import { uiState } from './state.js';
import { readStored, writeStored, STORAGE_KEYS } from './storage.js';
import { showToast } from './toast.js';

const darkQuery = () => (window.matchMedia ? window.matchMedia('(prefers-color-scheme: dark)') : null);

export function normaliseTheme(value) {
  return value === 'light' || value === 'dark' ? value : 'system';
}

export function applyTheme(value) {
  const theme = normaliseTheme(value);
  const dark = theme === 'dark' || (theme === 'system' && Boolean(darkQuery()?.matches));
  document.documentElement.dataset.theme = dark ? 'dark' : 'light';
  writeStored(STORAGE_KEYS.theme, theme);
  return theme;
}

export function applyStoredTheme() {
  applyTheme(readStored(STORAGE_KEYS.theme) || 'system');
}

export function followSystemTheme() {
  const query = darkQuery();
  query?.addEventListener?.('change', () => {
    applyTheme(uiState.settings?.theme || readStored(STORAGE_KEYS.theme) || 'system');
  });
}

export async function saveTheme(value) {
  const theme = applyTheme(value);
  if (!uiState.settings) return;
  try {
    uiState.settings = await invoke('update_settings', { updates: { theme } });
  } catch (error) {
    showToast(`Could not save the theme: ${error}`, 'error');
  }
}
