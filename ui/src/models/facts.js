// The two speech models the page offers: their fixed facts, their order, size texts and the
// advice shown for a failed download.
import { sharedTexts } from '@generated/shared_texts.js';
import { call } from '../shell/hooks.js';
import { uiState } from '../shell/state.js';

export const MEDIUM_MODEL_ID = sharedTexts.mediumModelId;
export const HIGH_MODEL_ID = sharedTexts.highModelId;
export const SPEECH_MODEL_IDS = [MEDIUM_MODEL_ID, HIGH_MODEL_ID];

const LANGUAGES = '26 languages, including Dutch, English, German, French, and Spanish';
const FACTS = {
  [MEDIUM_MODEL_ID]: {
    quality: 'Medium quality',
    tag: 'Recommended',
    summary: 'Compact download. Good for most meetings.',
    ram: 'About 1.1–1.6 GiB',
    freeMemory: '2 GiB',
    languages: LANGUAGES,
    speed: 'Runs on this device. Processing time depends on your computer and recording length.',
    bestFor: 'Private meeting transcription without uploading your audio.',
  },
  [HIGH_MODEL_ID]: {
    quality: 'High quality',
    tag: 'Best for accents',
    summary: 'Full precision. Better with accents and crosstalk.',
    ram: 'About 2.5 GiB',
    freeMemory: '3 GiB',
    languages: LANGUAGES,
    speed: 'About 2.55 GB to download. Uses more memory and processing time depends on your computer.',
    bestFor: 'Recommended for more accurate recognition, especially accented speech. Runs entirely on this device.',
  },
};

export function modelFacts(id) {
  return Object.hasOwn(FACTS, id) ? FACTS[id] : null;
}

// The offered models in list order with the model in use first.
export function speechModels() {
  const models = (Array.isArray(uiState.models) ? uiState.models : [])
    .filter((m) => m && typeof m === 'object' && SPEECH_MODEL_IDS.includes(m.id));
  const current = models.findIndex((m) => m.id === uiState.currentModel);
  if (current > 0) models.unshift(...models.splice(current, 1));
  return models;
}

// The two offered models in the fixed order medium, then high (cards).
export function modelsInCardOrder() {
  const models = call('speechModels');
  return SPEECH_MODEL_IDS.map((id) => models.find((m) => m.id === id)).filter(Boolean);
}

export const modelName = (model, fallback = 'Parakeet') => {
  const name = typeof model?.name === 'string' ? model.name : '';
  return name || fallback;
};

// "Parakeet V3 · Medium", or "Parakeet V3" for a model without facts.
export function modelShortName(model) {
  const facts = modelFacts(model?.id);
  return facts ? `Parakeet V3 · ${facts.quality.replace(/ quality$/, '')}` : 'Parakeet V3';
}

const sizeOf = (model) => {
  const bytes = Number(model?.size_bytes);
  return Number.isFinite(bytes) && bytes > 0 ? bytes : null;
};

export function formatMegabytes(bytes) {
  const number = Number(bytes);
  if (!Number.isFinite(number) || number <= 0) return '';
  return `${Math.round(number / 1e6)} MB`;
}

export function formatModelSize(bytes) {
  const number = Number(bytes);
  if (Number.isFinite(number) && number >= 1e9) {
    return `${Number((number / 1e9).toFixed(2))} GB`;
  }
  return formatMegabytes(number);
}

// Whether this build can download a model: the model list says so (an entry without the word is
// offered for download as before).
export const canDownload = (model) => Boolean(model) && model.download_available !== false;

// A model that is not on this computer and that this build cannot fetch: the user places it.
export const needsPlacement = (model) => Boolean(model) && model.downloaded !== true && !canDownload(model);

// The models folder: the folder above a model's folder.
export function modelsFolder(model) {
  const folder = typeof model?.model_folder === 'string' ? model.model_folder : '';
  const cut = folder.replace(/\/+$/, '').lastIndexOf('/');
  return cut > 0 ? folder.slice(0, cut) : folder;
}

// Where a missing model comes from, for the texts that send the user there.
export function getModelAdvice(model) {
  return needsPlacement(model)
    ? 'Place a Parakeet model folder in the models folder (Settings → Transcription shows where)'
    : 'Download Parakeet in Settings → Transcription';
}

export const modelSizeText = (model) => formatModelSize(sizeOf(model));
export const modelMegabytes = (model) => formatMegabytes(sizeOf(model));

// The backend's refusals that no connection explains and that trying again cannot mend: this
// build names no download source, the archive holds an entry that is refused as unsafe, or a
// download of the model already runs. Their own reason is the advice.
const REFUSALS = [
  /^Downloads of .+ are not configured in this build/,
  /^Tar entry /,
  /^A download of this model is already running/,
  /^Unknown model: /,
  /^No download URL for model: /,
];
export const isDownloadRefusal = (error) => REFUSALS.some((pattern) => pattern.test(String(error ?? '')));

// Turns a failed download's error into advice.
export function describeDownloadError(error) {
  if (isDownloadRefusal(error)) return String(error);
  const text = String(error ?? '').toLowerCase();
  if (text.includes('cancelled')) {
    return 'Download cancelled. Try again when you are ready; partial downloads resume when supported.';
  }
  if (['space', 'disk full', 'os error 28', 'os error 112'].some((w) => text.includes(w))) {
    return 'Parakeet could not be saved. Free disk space, then try again.';
  }
  if (text.includes('checksum') || text.includes('hash mismatch')) {
    return 'The download was damaged. Try again to download a fresh copy.';
  }
  const withoutAddresses = text.replace(/https?:\/\/\S*/g, '');
  if (['extract', 'unpack', 'archive', 'invalid tar'].some((w) => withoutAddresses.includes(w))) {
    return 'Parakeet could not be installed. Check disk space and folder permissions, then try again.';
  }
  if (text.includes('permission') || /access.*denied/s.test(text)) {
    return 'Parakeet could not be saved. Check folder permissions, then try again.';
  }
  return 'Download interrupted. Check your connection and try again. Partial downloads resume when supported.';
}
