// Reports the page's own problems into the program's log.
import { invoke } from './bridge.js';
import { uiState } from './state.js';

function visibleSettingsPanels() {
  return document.querySelectorAll('#page-settings [data-settings-content]:not(.hidden)').length;
}

export function logUiDiagnostic(kind, line) {
  const number = Number(line);
  const args = {
    kind: String(kind),
    panel: String(uiState.settingsPanel ?? ''),
    visiblePanels: visibleSettingsPanels(),
    line: Number.isInteger(number) && number >= 0 && number <= 4294967295 ? number : 0,
  };
  invoke('log_ui_diagnostic', args).catch(() => {});
}
