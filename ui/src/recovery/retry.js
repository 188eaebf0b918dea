// The recovery banner, transcribing a meeting again (with the memory override where it applies)
// and cancelling a processing run.
import { errorText, invoke } from '../shell/bridge.js';
import { byId, setHidden, setText } from '../shell/dom.js';
import { call, emit } from '../shell/hooks.js';
import { uiState } from '../shell/state.js';
import { showToast } from '../shell/toast.js';
import { renderRetranscribeItem, retranscribeState } from '../meetings/stage.js';

const OVERRIDE_NEED = /[23]\.0 GiB is needed to continue safely/;

// The startup recommendation may be skipped for one attempt; the critical floor never.
export function allowsMemoryOverride(meeting) {
  if (!meeting || (meeting.status !== 'recorded' && meeting.status !== 'interrupted')) return false;
  const error = typeof meeting.processing_error === 'string' ? meeting.processing_error : '';
  if (error.startsWith('Startup memory check blocked transcription.')) return true;
  return error.startsWith('Not enough available RAM for transcription.') && OVERRIDE_NEED.test(error);
}

export function renderRecoveryBanner(meeting) {
  const error = typeof meeting?.processing_error === 'string' ? meeting.processing_error : '';
  const shown = Boolean(meeting) && error !== '' && meeting.status !== 'processing';
  setHidden('recovery-banner', !shown);
  if (!shown) return;
  setText('recovery-title', meeting.status === 'interrupted' ? 'Quorvane recovered the recording' : 'Transcription stopped. The audio is safe.');
  setText('recovery-text', error);
  const retryShown = meeting.status === 'recorded' || meeting.status === 'interrupted';
  setHidden('recovery-retry-button', !retryShown);
  // The same rule as More → "Retranscribe…", with its reason written out.
  const rule = retranscribeState(meeting);
  const retry = byId('recovery-retry-button');
  if (retry) {
    retry.disabled = rule.disabled;
    retry.title = rule.tip;
  }
  setText('recovery-retry-note', rule.tip);
  setHidden('recovery-retry-note', !retryShown || rule.tip === '');
  const override = allowsMemoryOverride(meeting);
  setHidden('recovery-override-button', !override);
  setHidden('recovery-override-note', !override);
  const button = byId('recovery-override-button');
  if (button) button.disabled = uiState.processing || uiState.recording;
}

function setCancelEnabled(enabled) {
  const cancel = byId('cancel-processing-button');
  if (cancel) cancel.disabled = !enabled;
}

function endOwnProcessing(id) {
  if (uiState.processingMeetingId !== id) return;
  uiState.processing = false;
  uiState.processingMeetingId = null;
  emit('recordButton');
}

export async function retryProcessing(allowLowMemory = false) {
  const meeting = call('selectedMeeting');
  if (!meeting || uiState.processing || uiState.recording) return;
  const override = allowLowMemory === true;
  if (override && !allowsMemoryOverride(meeting)) return;
  const id = meeting.id;
  uiState.processing = true;
  uiState.processingMeetingId = id;
  uiState.reportedProcessing.delete(id);
  const bar = byId('processing-progress-bar');
  if (bar) bar.style.width = '3%';
  setCancelEnabled(true);
  setText('processing-copy', 'Preparing both source tracks…');
  emit('recordButton');
  emit('meetingView');
  let answer;
  try {
    answer = await invoke('retry_meeting_processing', { id, allowLowMemory: override });
  } catch (error) {
    endOwnProcessing(id);
    showToast(errorText(error), 'error');
    await call('refreshMeetings', id).catch(() => {});
    return;
  }
  endOwnProcessing(id);
  await call('refreshMeetings', answer?.id ?? id).catch(() => {});
  showToast(answer?.status === 'ready' ? 'Transcription is ready.' : 'The audio is safe, but transcription still needs attention.');
}

export async function cancelProcessing() {
  const selected = call('selectedMeeting');
  let id = null;
  if (selected?.status === 'processing') id = selected.id;
  else if (uiState.processing && uiState.processingMeetingId) id = uiState.processingMeetingId;
  if (!id) return;
  setCancelEnabled(false);
  let stopped;
  try {
    stopped = await invoke('cancel_meeting_processing', { id });
  } catch (error) {
    setCancelEnabled(true);
    showToast(errorText(error), 'error');
    return;
  }
  if (stopped === true) {
    setText('processing-copy', 'Cancelling after the current audio chunk…');
  } else {
    setText('processing-copy', 'Processing has already finished.');
    setCancelEnabled(true);
  }
}

// Re-draws what depends on the speech model (the model list changed).
export function renderRetranscribeAvailability() {
  const meeting = call('selectedMeeting');
  if (!meeting) return;
  renderRetranscribeItem(meeting);
  renderRecoveryBanner(meeting);
}

// The banner's "Retranscribe": reads the model state again first (a model may have been placed
// or removed since), then follows the menu's rule.
async function retryFromBanner() {
  await Promise.resolve(call('refreshModels')).catch(() => {});
  const meeting = call('selectedMeeting');
  if (!meeting || retranscribeState(meeting).disabled) {
    renderRetranscribeAvailability();
    return;
  }
  await retryProcessing(false);
}

export function wireRetry() {
  byId('recovery-retry-button')?.addEventListener('click', () => retryFromBanner());
  byId('recovery-override-button')?.addEventListener('click', () => retryProcessing(true));
}
