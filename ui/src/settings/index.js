// The settings page.
import { byId, setText } from '../shell/dom.js';
import { call, on, provide, registerScreen } from '../shell/hooks.js';
import { uiState } from '../shell/state.js';
import { checkForUpdates, showVersion, wireAboutPanel } from './about_panel.js';
import { renderConsentSwitch, renderGeneralSettings, renderTrayOnly, wireGeneralPanel } from './general_panel.js';
import { restartSettingsMicCheck, stopSettingsMicCheck, wireMicCheck } from './mic_check.js';
import { openSettings, renderIntegrationsVisibility, selectSettingsPanel, wirePanels } from './panels.js';
import { renderRecordingFolder, renderRetention, showStorageUsage, wireStoragePanel } from './storage_panel.js';
import { wireShortcutCapture } from './shortcut_capture.js';

export function renderPromptsSummary() {
  const labels = call('chosenPromptLabels');
  setText('settings-actions-copy', labels.length ? `${labels.join(', ')}.` : 'No meeting actions selected yet.');
}

provide('openSettings', openSettings);
provide('stopSettingsMicCheck', stopSettingsMicCheck);
provide('showVersionAndUpdate', showVersion);
provide('checkForUpdates', checkForUpdates);
provide('renderPromptsSummary', renderPromptsSummary);

on('settingsOpened', () => {
  renderPromptsSummary();
  renderRecordingFolder();
  renderGeneralSettings();
  renderConsentSwitch();
  showStorageUsage();
  renderRetention();
});
on('settingsLoaded', () => {
  renderTrayOnly();
  renderIntegrationsVisibility();
  renderRecordingFolder();
});
on('promptDrafts', renderPromptsSummary);
on('settingsMicrophoneChanged', restartSettingsMicCheck);
on('pageLeft', (previous) => {
  if (previous === 'settings') stopSettingsMicCheck();
});
on('documentHidden', () => stopSettingsMicCheck());
on('windowFocus', () => {
  if (uiState.page === 'settings') selectSettingsPanel(uiState.settingsPanel, 'settings_resumed');
});

registerScreen({
  name: 'settings',
  wire() {
    wirePanels();
    wireMicCheck();
    wireStoragePanel();
    wireGeneralPanel();
    wireShortcutCapture();
    wireAboutPanel();
    byId('settings-audio-permissions-button')?.addEventListener('click', () => call('openAudioPermissions'));
    byId('settings-customize-actions-button')?.addEventListener('click', () => call('openPromptEditor'));
    renderTrayOnly();
    renderConsentSwitch();
  },
});
