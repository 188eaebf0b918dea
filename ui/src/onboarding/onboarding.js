// The onboarding dialog: transcription quality, audio access and a short test recording.
import { byId, html, setHidden, setMarkup, setText, setTextIfChanged } from '../shell/dom.js';
import { call } from '../shell/hooks.js';
import { uiState } from '../shell/state.js';
import { STORAGE_KEYS, writeStored } from '../shell/storage.js';
import { canDownload, MEDIUM_MODEL_ID, needsPlacement, modelFacts, modelName, modelSizeText, modelsInCardOrder } from '../models/facts.js';
import { microphoneAllowed, microphoneWord, restorePermissionHelp } from './permissions.js';

export const STEPS = [
  { id: 'model', label: 'Transcription quality', section: 'onboarding-model' },
  { id: 'audio', label: 'Audio access', section: 'onboarding-setup' },
  { id: 'test', label: 'Try it', section: 'onboarding-test' },
];

export function stepIndex(step) {
  if (typeof step === 'number' && Number.isFinite(step)) return Math.min(STEPS.length - 1, Math.max(0, Math.trunc(step)));
  const index = STEPS.findIndex((s) => s.id === step);
  return index < 0 ? 0 : index;
}

const dialog = () => byId('onboarding-dialog');
const firstModel = () => call('firstSpeechModel');
const chosenModel = () => modelsInCardOrder().find((m) => m.id === uiState.onboardingModelId) || null;

function stepDone(index) {
  if (STEPS[index].id === 'model') return firstModel()?.downloaded === true;
  // Audio access counts as done once the user has reached that step, not before.
  if (STEPS[index].id === 'audio') return index <= uiState.onboardingMaxStep && microphoneAllowed();
  return false;
}

function defaultStep() {
  const anyDownloaded = (call('speechModels') || []).some((m) => m?.downloaded === true);
  if (!anyDownloaded && !uiState.downloadingModel) return 'model';
  if (['denied', 'restricted', 'not_determined'].includes(microphoneWord())) return 'audio';
  return 'test';
}

// The model step reads the model list again: a folder may have been placed by hand.
function refreshModelsOnModelStep() {
  if (STEPS[uiState.onboardingStep].id === 'model') Promise.resolve(call('refreshModels')).catch(() => {});
}

function focusSection() {
  const heading = byId(STEPS[uiState.onboardingStep].section)?.querySelector('h3');
  if (!heading) return;
  heading.tabIndex = -1;
  heading.focus();
}

export function openOnboarding(step) {
  restorePermissionHelp();
  Promise.resolve(call('stopSettingsMicCheck')).catch(() => {});
  call('stopHomeMicTest');
  const index = stepIndex(step === undefined || step === null ? defaultStep() : step);
  uiState.onboardingStep = index;
  uiState.onboardingMaxStep = index;
  uiState.onboardingModelId = null;
  const element = dialog();
  if (element && !element.open) element.showModal();
  renderOnboardingModels();
  renderOnboarding();
  focusSection();
  refreshModelsOnModelStep();
}

export function goToOnboardingStep(step) {
  uiState.onboardingStep = stepIndex(step);
  uiState.onboardingMaxStep = Math.max(uiState.onboardingMaxStep, uiState.onboardingStep);
  renderOnboarding();
  focusSection();
  refreshModelsOnModelStep();
}

function cardState(model) {
  if (model.id === uiState.downloadingModel) return 'Downloading…';
  if (model.downloaded === true) return model.id === uiState.currentModel ? 'On this device · in use' : 'On this device';
  if (!canDownload(model)) return 'Not on this computer';
  const size = modelSizeText(model);
  return size ? `${size} download` : 'Download required';
}

let lastCards = '';
export function renderOnboardingModels() {
  const host = byId('onboarding-model-options');
  if (!host) return;
  const models = modelsInCardOrder();
  if (!models.some((m) => m.id === uiState.onboardingModelId)) {
    const current = models.find((m) => m.id === uiState.currentModel && m.downloaded === true);
    const pick = current || models.find((m) => m.downloaded === true)
      || models.find((m) => m.id === MEDIUM_MODEL_ID) || models[0];
    uiState.onboardingModelId = pick ? pick.id : null;
  }
  const downloading = Boolean(uiState.downloadingModel);
  const cards = html`${models.map((model) => {
    const facts = modelFacts(model.id);
    const key = model.id === MEDIUM_MODEL_ID ? 'medium' : 'high';
    return html`<label class="quality-card" for="onboarding-model-${key}">
      <input type="radio" id="onboarding-model-${key}" name="onboarding-model" value="${model.id}"${downloading ? html` disabled` : ''}>
      <span class="quality-card-head"><strong>${facts?.quality ?? modelName(model)}</strong>${facts ? html`<span class="pill">${facts.tag}</span>` : ''}</span>
      <span class="quality-card-summary">${facts?.summary ?? ''}</span>
      <span class="quality-facts">
        <span><small>RAM while transcribing</small>${facts?.ram ?? '—'}</span>
        <span><small>Free memory to start</small>${facts?.freeMemory ?? '—'}</span>
      </span>
      <span class="quality-state${model.downloaded === true ? ' ready' : ''}">${cardState(model)}</span>
    </label>`;
  })}`;
  const markup = cards.toString();
  if (markup !== lastCards) {
    lastCards = markup;
    setMarkup(host, cards);
  }
  for (const input of host.querySelectorAll('input[name="onboarding-model"]')) {
    input.checked = input.value === uiState.onboardingModelId;
  }
}

function primaryLabel(step, chosen, downloading) {
  if (step === 'test') return 'Finish without a test';
  if (step === 'model' && chosen && !downloading) {
    if (chosen.downloaded !== true) return canDownload(chosen) ? 'Download and continue' : 'Continue';
    if (chosen.id !== uiState.currentModel) return 'Use this quality and continue';
  }
  return 'Continue';
}

function reasonText(step, chosen, downloading) {
  if (step === 'model' && downloading) return 'The download keeps running while you finish the other steps.';
  if (step === 'model' && chosen && chosen.downloaded !== true) {
    if (!canDownload(chosen)) return 'You can record without a model; transcription starts once a model folder is in place.';
    return 'The download runs in the background while you finish the other steps.';
  }
  if (step === 'test' && uiState.processing) {
    return 'Finishing the previous transcript. Close setup and view its progress to wait or cancel before your test recording.';
  }
  if (step === 'test' && uiState.recording) return 'A recording is already running. Close setup to return to it.';
  return '';
}

export function renderOnboarding() {
  const element = dialog();
  if (!element) return;
  const index = uiState.onboardingStep;
  const step = STEPS[index];
  element.dataset.step = String(index);
  STEPS.forEach((s, i) => {
    setHidden(s.section, i !== index);
    const item = byId(`onboarding-step-${i}`);
    if (!item) return;
    item.classList.toggle('current', i === index);
    item.classList.toggle('done', i !== index && stepDone(i));
    const button = item.querySelector('button');
    if (button) {
      button.disabled = i > uiState.onboardingMaxStep;
      button.setAttribute('aria-current', i === index ? 'step' : 'false');
    }
  });
  setText('onboarding-step-label', `Step ${index + 1} of ${STEPS.length} · ${step.label}`);
  setHidden('onboarding-back-button', index === 0);
  const downloading = Boolean(uiState.downloadingModel);
  setHidden('onboarding-download-status', step.id === 'model' || (!downloading && !uiState.modelDownloadError));
  const chosen = chosenModel();
  setText('finish-onboarding-button', primaryLabel(step.id, chosen, downloading));
  setTextIfChanged('onboarding-next-reason', reasonText(step.id, chosen, downloading));
  const test = byId('onboarding-test-button');
  if (test) test.disabled = uiState.recording || uiState.processing;
  setHidden('onboarding-model-status', !(downloading || uiState.modelDownloadError || needsPlacement(firstModel())));
}

function closeOnboarding() {
  writeStored(STORAGE_KEYS.setupSeen, 'true');
  const element = dialog();
  if (element?.open) element.close();
}

export function finishOnboarding() {
  writeStored(STORAGE_KEYS.onboarding, 'complete');
  closeOnboarding();
}

async function primaryAction() {
  const step = STEPS[uiState.onboardingStep].id;
  if (step === 'test') {
    finishOnboarding();
    return;
  }
  if (step === 'model') {
    const chosen = chosenModel();
    if (chosen && !uiState.downloadingModel) {
      if (chosen.downloaded !== true) {
        if (canDownload(chosen)) call('downloadModel', chosen.id);
      } else if (chosen.id !== uiState.currentModel && !(await call('selectModel', chosen))) {
        return;
      }
    }
  }
  goToOnboardingStep(uiState.onboardingStep + 1);
}

export function wireOnboarding() {
  const element = dialog();
  element?.addEventListener('close', () => writeStored(STORAGE_KEYS.setupSeen, 'true'));
  byId('onboarding-steps')?.addEventListener('click', (event) => {
    const button = event.target.closest('button[data-onboarding-step]');
    if (button && !button.disabled) goToOnboardingStep(Number(button.dataset.onboardingStep));
  });
  byId('onboarding-model-options')?.addEventListener('change', (event) => {
    const input = event.target.closest('input[name="onboarding-model"]');
    if (!input || uiState.downloadingModel) return;
    uiState.onboardingModelId = input.value;
    renderOnboarding();
  });
  byId('onboarding-back-button')?.addEventListener('click', () => goToOnboardingStep(uiState.onboardingStep - 1));
  byId('skip-onboarding-button')?.addEventListener('click', () => closeOnboarding());
  byId('finish-onboarding-button')?.addEventListener('click', () => primaryAction());
  byId('onboarding-test-button')?.addEventListener('click', () => {
    finishOnboarding();
    call('startRecording', 'Test recording');
  });
}
