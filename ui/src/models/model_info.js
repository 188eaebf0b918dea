// The model information dialog: what each offered model needs and is good for.
import { byId, html, setMarkup } from '../shell/dom.js';
import { call } from '../shell/hooks.js';
import { uiState } from '../shell/state.js';
import { canDownload, modelFacts, modelName, modelSizeText } from './facts.js';

function badge(model) {
  if (model.id === uiState.currentModel) return 'Current';
  if (model.downloaded === true) return 'On this device';
  if (!canDownload(model)) return 'Not on this computer';
  // The same size text as the cards ("2.55 GB", not "2550 MB").
  const size = modelSizeText(model);
  return size ? `${size} download` : 'Download required';
}

function row(model) {
  const facts = modelFacts(model.id);
  const current = model.id === uiState.currentModel;
  const details = facts ? html`<dl class="model-info-facts">
      <div><dt>Languages</dt><dd>${facts.languages}</dd></div>
      <div><dt>Speed</dt><dd>${facts.speed}</dd></div>
      <div><dt>RAM during transcription</dt><dd>${facts.ram}. Measured backend use; varies by device and recording. The model unloads after processing.</dd></div>
      <div><dt>Startup memory check</dt><dd>Needs ${facts.freeMemory} available to start. Critical memory conditions still stop transcription after a one-time startup override.</dd></div>
      <div><dt>Best for</dt><dd>${facts.bestFor}</dd></div>
    </dl>` : '';
  return html`<li class="model-info-row${current ? ' current' : ''}">
    <header><h3>${facts?.quality ?? modelName(model, String(model.id ?? ''))}</h3><span class="pill">${badge(model)}</span></header>
    ${details}
  </li>`;
}

export function showModelInfo(event) {
  event?.preventDefault?.();
  setMarkup(byId('model-info-list'), call('speechModels').map(row));
  const dialog = byId('model-info-dialog');
  if (dialog && !dialog.open) dialog.showModal();
}

export function wireModelInfo() {
  byId('settings-model-info-button')?.addEventListener('click', showModelInfo);
}
