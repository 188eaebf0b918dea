// A build without download sources: the page says so before any press, shows where a model
// folder belongs and what it holds, opens that folder, and looks again when the user has placed
// one. The model list is also read again whenever the state may have changed outside the page.
import { invoke, errorText } from '../shell/bridge.js';
import { byId, html, setHidden, setMarkup } from '../shell/dom.js';
import { call, emit } from '../shell/hooks.js';
import { uiState } from '../shell/state.js';
import { showToast } from '../shell/toast.js';
import { modelFacts, modelsFolder, modelsInCardOrder, needsPlacement } from './facts.js';

const HOSTS = ['home-model-placement', 'settings-model-placement', 'onboarding-model-placement'];

// Reads the model list again; an older answer never replaces a newer one. Answers whether the
// list was replaced.
let generation = 0;
export async function refreshModels() {
  const mine = ++generation;
  let models;
  try {
    models = await invoke('list_models', {});
  } catch {
    return false;
  }
  if (mine !== generation || !Array.isArray(models)) return false;
  uiState.models = models;
  emit('modelState');
  return true;
}

function placementMarkup(models) {
  const folder = modelsFolder(models[0]);
  const rows = models.map((model) => {
    const facts = modelFacts(model.id);
    const name = String(model.model_folder ?? '').split('/').filter(Boolean).pop() || String(model.filename ?? model.id ?? '');
    const files = Array.isArray(model.model_files) ? model.model_files.map(String) : [];
    return html`<li><span class="mono placement-name">${name}/</span>${facts ? html` <span class="placement-quality">${facts.quality.toLowerCase()}</span>` : ''}
      <span class="mono placement-files">${files.join(', ')}</span></li>`;
  });
  return html`<p class="placement-lead">This build cannot download speech models. Put one model folder, with all of its files, into the models folder:</p>
    <p class="placement-folder mono" title="${folder}">${folder}</p>
    <ul class="placement-list">${rows}</ul>
    <div class="placement-actions">
      <button type="button" class="button small secondary" data-placement="open"><svg class="i"><use href="#i-folder"/></svg><span>Open models folder</span></button>
      <button type="button" class="button small ghost" data-placement="check"><svg class="i"><use href="#i-refresh"/></svg><span>Check again</span></button>
    </div>`;
}

const lastMarkup = new Map();
export function renderPlacement() {
  const first = call('firstSpeechModel');
  const shown = needsPlacement(first) && !uiState.downloadingModel;
  const models = shown ? modelsInCardOrder() : [];
  const markup = shown ? placementMarkup(models) : null;
  for (const id of HOSTS) {
    const host = byId(id);
    if (!host) continue;
    setHidden(host, !shown);
    if (!markup) continue;
    const text = markup.toString();
    if (lastMarkup.get(id) === text && host.innerHTML) continue;
    lastMarkup.set(id, text);
    setMarkup(host, markup);
  }
}

let checking = false;
export async function checkModelsAgain() {
  if (checking) return;
  checking = true;
  try {
    if (!(await refreshModels())) {
      showToast('Could not read the models folder. Try again in a moment.', 'error');
      return;
    }
    const first = call('firstSpeechModel');
    if (first?.downloaded === true) {
      showToast(`${first.name || 'Parakeet'} is in place. Transcription begins after Stop.`);
    } else {
      showToast(`No model folder in ${modelsFolder(first)} yet.`);
    }
  } finally {
    checking = false;
  }
}

export async function openModelsFolder() {
  const first = call('firstSpeechModel');
  const path = typeof first?.model_folder === 'string' ? first.model_folder : '';
  if (!path) return;
  try {
    // Opens the folder that holds the given path: the models folder.
    await invoke('open_meeting_folder', { path });
  } catch (error) {
    const text = errorText(error);
    // The backend's answer names the folder, except when there is none yet.
    showToast(text === 'The folder does not exist anymore'
      ? `The models folder ${modelsFolder(first)} does not exist yet. Create it, then put the model folder inside.`
      : text, 'error');
  }
}

export function wirePlacement() {
  for (const id of HOSTS) {
    byId(id)?.addEventListener('click', (event) => {
      const button = event.target.closest('button[data-placement]');
      if (!button) return;
      if (button.dataset.placement === 'open') openModelsFolder();
      else checkModelsAgain();
    });
  }
}
