// The settings page: opening it, its panels and their diagnostics.
import { byId } from '../shell/dom.js';
import { logUiDiagnostic } from '../shell/diagnostics.js';
import { call, emit } from '../shell/hooks.js';
import { showPage } from '../shell/navigation.js';
import { uiState } from '../shell/state.js';
import { restorePermissionHelp } from '../onboarding/permissions.js';

const contentPanel = (key) => Array.from(document.querySelectorAll('#page-settings [data-settings-content]'))
  .find((panel) => panel.dataset.settingsContent === key) || null;

export function selectSettingsPanel(key, kind = 'settings_selected') {
  let panelKey = typeof key === 'string' ? key : '';
  let diagnostic = kind;
  const navButton = (k) => document.querySelector(`#page-settings [data-settings-panel="${CSS.escape(k)}"]`);
  if (!contentPanel(panelKey) || navButton(panelKey)?.classList.contains('hidden')) {
    panelKey = 'recording';
    diagnostic = 'settings_invalid';
  }
  uiState.settingsPanel = panelKey;
  for (const button of document.querySelectorAll('#page-settings [data-settings-panel]')) {
    const active = button.dataset.settingsPanel === panelKey;
    button.classList.toggle('active', active);
    if (active) button.setAttribute('aria-current', 'true');
    else button.removeAttribute('aria-current');
  }
  for (const panel of document.querySelectorAll('#page-settings [data-settings-content]')) {
    panel.classList.toggle('hidden', panel.dataset.settingsContent !== panelKey);
  }
  logUiDiagnostic(diagnostic, 0);
  // A model folder may have been placed or removed since the list was read.
  if (panelKey === 'transcription') Promise.resolve(call('refreshModels')).catch(() => {});
}

export function openSettings(panel = 'recording') {
  restorePermissionHelp();
  call('refreshMicrophones').catch(() => {});
  const onboarding = byId('onboarding-dialog');
  if (onboarding?.open) onboarding.close();
  selectSettingsPanel(panel);
  emit('settingsOpened');
  showPage('settings');
}

// The Integrations panel shows only when a calendar integration is compiled in and supported.
export function renderIntegrationsVisibility() {
  const usable = (status) => Boolean(status && status.compiled === true && status.supported === true);
  const shown = usable(uiState.calendarIntegration) || usable(uiState.outlookCalendar);
  const button = document.querySelector('#page-settings [data-settings-panel="integrations"]');
  button?.classList.toggle('hidden', !shown);
  if (!shown && uiState.settingsPanel === 'integrations') selectSettingsPanel('recording');
}

export function wirePanels() {
  for (const button of document.querySelectorAll('#page-settings [data-settings-panel]')) {
    button.addEventListener('click', () => selectSettingsPanel(button.dataset.settingsPanel));
  }
}
