// The page's side of the speech models: one status text shown in every place, downloading with
// progress and cancel, choosing the model in use, and the settings model cards.
import { invoke, errorText } from '../shell/bridge.js';
import { byId, html, setHidden, setMarkup, setText } from '../shell/dom.js';
import { call, emit } from '../shell/hooks.js';
import { uiState } from '../shell/state.js';
import { loadModelsAndSettings } from '../shell/startup.js';
import { showToast } from '../shell/toast.js';
import {
  canDownload, describeDownloadError, formatMegabytes, isDownloadRefusal, modelFacts, modelName, modelShortName, modelSizeText,
  modelsInCardOrder, needsPlacement,
} from './facts.js';
import { refreshModels, renderPlacement } from './placement.js';

const PLACES = [
  { place: 'home', copy: 'home-model-state', download: 'home-download-model-button', progress: 'home-model-progress', cancel: 'home-cancel-model-button' },
  { place: 'settings', copy: 'settings-model-copy', download: 'settings-download-model-button', progress: 'settings-model-progress', cancel: 'settings-cancel-model-button' },
  { place: 'onboarding', copy: 'onboarding-model-copy', download: 'onboarding-download-model-button', progress: 'onboarding-model-progress', cancel: 'onboarding-cancel-model-button' },
];

export function downloadPercent() {
  const progress = uiState.modelProgress;
  const total = Number(progress?.total);
  if (!uiState.downloadingModel || !(total > 0)) return null;
  const done = Number(progress.downloaded);
  return Math.min(100, Math.floor(((Number.isFinite(done) ? done : 0) / total) * 100));
}

const downloadingEntry = () => (uiState.models || []).find((m) => m?.id === uiState.downloadingModel) || null;

export function modelStatusText() {
  const m = call('firstSpeechModel');
  if (uiState.downloadingModel) {
    const percent = downloadPercent();
    if (uiState.modelCancelling) return 'Cancelling download…';
    if (percent === 100) return 'Download received. Checking and installing Parakeet…';
    const name = modelName(downloadingEntry());
    if (percent === null) return `Downloading ${name}…`;
    const { downloaded, total } = uiState.modelProgress;
    return `Downloading ${name} · ${percent}% · ${formatMegabytes(downloaded)} of ${formatMegabytes(total)}`;
  }
  if (uiState.modelDownloadError) return uiState.modelDownloadError;
  if (m?.downloaded) return `Ready offline · ${modelName(m)}. Transcription begins after Stop.`;
  if (needsPlacement(m)) return 'No speech model on this computer yet. You can record now; transcription starts once a model folder is in place.';
  if (m) return `Parakeet speech model · ${formatMegabytes(m.size_bytes)} download. Downloads once, then transcribes offline.`;
  return 'Parakeet is unavailable. Restart Quorvane to try again.';
}

function setButtonLabel(button, text) {
  if (!button) return;
  const label = button.querySelector('span') || button;
  label.textContent = text;
}

// The bar is the fill of a track; the track shows or hides with it.
function setProgress(id, visible, fill) {
  const bar = byId(id);
  if (!bar) return;
  setHidden(bar.closest('.progress') || bar, !visible);
  bar.style.width = `${fill}%`;
}

export function renderModelState() {
  const m = call('firstSpeechModel');
  const downloaded = Boolean(m?.downloaded);
  const downloading = Boolean(uiState.downloadingModel);
  const percent = downloadPercent();
  const text = modelStatusText();
  const failed = Boolean(uiState.modelDownloadError) && !downloading;
  // "Try again" only where trying again can help (not after a refusal of the backend).
  const retry = failed && !isDownloadRefusal(uiState.modelDownloadError);
  const fill = percent === null ? 2 : percent;
  // A build that cannot download offers no download; the placement help takes its place.
  const placing = needsPlacement(m) && !downloading;
  for (const place of PLACES) {
    setText(place.copy, text);
    const button = byId(place.download);
    if (button) {
      button.disabled = !m || downloading;
      setButtonLabel(button, retry ? 'Try again' : downloading ? 'Downloading…' : 'Download Parakeet');
      const hidden = placing || (place.place === 'onboarding' ? !failed || downloaded : downloaded);
      setHidden(button, hidden);
    }
    setProgress(place.progress, downloading && !uiState.modelCancelling, fill);
    const cancel = byId(place.cancel);
    if (cancel) {
      setHidden(cancel, !(downloading && (percent === null || percent < 100)));
      cancel.disabled = uiState.modelCancelling;
    }
  }
  setHidden('settings-transcription-model', downloaded && !downloading && !uiState.modelDownloadError);
  setHidden('onboarding-model-status', !(downloading || uiState.modelDownloadError || placing));
  renderPlacement();
  setText('onboarding-download-text', text);
  const sideBar = byId('onboarding-download-bar');
  if (sideBar) sideBar.style.width = `${fill}%`;
  renderSettingsModelCards();
  setText('home-model-name', m ? modelShortName(m) : '');
  let line = 'Parakeet not downloaded';
  if (downloaded) line = 'Parakeet V3 · installed';
  else if (downloading) line = 'Downloading Parakeet…';
  else if (placing) line = 'No speech model yet';
  setText('sidebar-model-line', line);
  byId('sidebar-model-dot')?.classList.toggle('pending', !downloaded);
  emit('onboardingModels');
}

// Settings: one card per offered model, medium first.
let lastCards = '';
export function renderSettingsModelCards() {
  const host = byId('settings-model-options');
  if (!host) return;
  const busy = Boolean(uiState.downloadingModel) || uiState.recording || uiState.processing;
  const cards = modelsInCardOrder().map((model) => {
    const facts = modelFacts(model.id);
    const quality = facts?.quality ?? modelName(model);
    const inUse = model.id === uiState.currentModel && model.downloaded === true;
    const size = modelSizeText(model);
    let label = `Use ${quality.toLowerCase()}`;
    if (!model.downloaded) label = size ? `Download and use · ${size}` : 'Download and use';
    const placed = !model.downloaded && !canDownload(model);
    let action = '';
    if (placed) {
      action = html`<p class="model-card-note">Not on this computer. Place the folder <span class="mono">${String(model.filename ?? model.id)}/</span> in the models folder to use it.</p>`;
    } else if (!inUse) {
      action = html`<button type="button" class="button ${model.downloaded ? 'secondary' : 'primary'}" data-model-id="${model.id}"${busy ? html` disabled` : ''}>${label}</button>`;
    }
    return html`<article class="model-card${inUse ? ' in-use' : ''}" data-model-id="${model.id}">
      <header class="model-card-head"><h3>${quality}</h3>${inUse ? html`<span class="pill">In use</span>` : ''}</header>
      <p class="model-card-summary">${facts?.summary ?? ''}</p>
      <dl class="model-facts">
        <div><dt>Download</dt><dd>${size || 'Size unknown'}</dd></div>
        <div><dt>RAM during transcription</dt><dd>${facts?.ram ?? '—'}</dd></div>
        <div><dt>Free memory to start</dt><dd>${facts?.freeMemory ?? '—'}</dd></div>
      </dl>
      ${action}
    </article>`;
  });
  const markup = html`${cards}`.toString();
  if (markup === lastCards && host.innerHTML) return;
  lastCards = markup;
  setMarkup(host, html`${cards}`);
}

// Selecting the model in use; answers whether the chosen model is in use afterwards.
export async function selectModel(model) {
  if (!model || model.downloaded !== true) return false;
  if (model.id === uiState.currentModel) return true;
  try {
    setText('home-model-state', 'Loading model…');
    await invoke('set_model', { model: model.id, engineType: model.engine_type ?? null });
    uiState.currentModel = model.id;
    if (uiState.settings) uiState.settings = { ...uiState.settings, model: model.id };
    emit('modelState');
    showToast(`${modelName(model, model.id)} is ready.`);
    return true;
  } catch (error) {
    emit('modelState');
    showToast(`Could not load model: ${errorText(error)}`, 'error');
    return false;
  }
}

export async function downloadModel(id) {
  const model = (typeof id === 'string' && (uiState.models || []).find((m) => m?.id === id)) || call('firstSpeechModel');
  if (!model || uiState.downloadingModel) return;
  if (model.downloaded === true) {
    await selectModel(model);
    return;
  }
  if (!canDownload(model)) return;
  uiState.downloadingModel = model.id;
  uiState.modelDownloadError = '';
  uiState.modelProgress = null;
  emit('modelState');
  try {
    try {
      await invoke('download_model', { id: model.id });
    } catch (error) {
      uiState.modelDownloadError = describeDownloadError(errorText(error));
      // A refusal of the build: the list says what this build can offer instead.
      if (isDownloadRefusal(uiState.modelDownloadError)) await refreshModels();
      return;
    }
    try {
      await loadModelsAndSettings();
    } catch {
      // the home status line says the models are unavailable
    }
    await selectModel((uiState.models || []).find((m) => m?.id === model.id));
  } finally {
    uiState.downloadingModel = null;
    uiState.modelCancelling = false;
    emit('modelState');
  }
}

export async function cancelModelDownload() {
  const id = uiState.downloadingModel;
  if (!id || uiState.modelCancelling) return;
  uiState.modelCancelling = true;
  emit('modelState');
  try {
    await invoke('cancel_model_download', { id });
  } catch (error) {
    uiState.modelCancelling = false;
    showToast(`Could not cancel: ${errorText(error)}`, 'error');
    emit('modelState');
  }
}

export function wireSettingsModelCards() {
  byId('settings-model-options')?.addEventListener('click', (event) => {
    const button = event.target.closest('button[data-model-id]');
    if (button && !button.disabled) downloadModel(button.dataset.modelId);
  });
}
