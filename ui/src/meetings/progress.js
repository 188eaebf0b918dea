// How the library and the stage follow the backend's processing events.
import { byId, announceProcessing } from '../shell/dom.js';
import { formatDuration } from '../shell/format.js';
import { call, emit } from '../shell/hooks.js';
import { uiState } from '../shell/state.js';
import { appendLiveSegment } from '../transcript/index.js';
import { renderMeetingList } from './library.js';
import { refreshMeetingsQuietly } from './selection.js';
import { setProcessingText } from './stage.js';

export const PROCESSING_ERROR_FALLBACK = 'The audio was saved, but transcription could not finish.';

// A progress payload concerns the stage when it names no meeting, the selected one, or the
// page's own processing meeting while that runs.
function concernsView(meetingId) {
  if (meetingId === undefined || meetingId === null) return true;
  if (meetingId === uiState.selectedId) return true;
  return uiState.processing && meetingId === uiState.processingMeetingId;
}

function clearOwnProcessing(meetingId) {
  if (uiState.processingMeetingId === meetingId || meetingId === undefined || meetingId === null) {
    uiState.processing = false;
    uiState.processingMeetingId = null;
    emit('recordButton');
  }
}

function enableCancel() {
  const cancel = byId('cancel-processing-button');
  if (cancel) cancel.disabled = false;
}

const reloadJobs = () => Promise.resolve().then(() => call('loadJobs')).catch(() => {});

export function onMeetingStateChanged(meeting) {
  if (!meeting?.id || meeting.status === 'processing') return;
  uiState.jobProgress.delete(meeting.id);
  if (uiState.processing && uiState.processingMeetingId === meeting.id) {
    uiState.processing = false;
    uiState.processingMeetingId = null;
    emit('recordButton');
  }
}

export function onFinalizationProgress(payload) {
  if (!concernsView(payload?.meetingId)) return;
  const phase = String(payload?.phase ?? '');
  // While the tracks close, whether the audio was saved is not known yet: the stop's answer says.
  let announcement = 'Audio saved. Preparing the transcript.';
  if (phase === 'waiting_for_processing') announcement = 'Waiting for the previous transcription. Your audio is saved.';
  else if (phase === 'stopping_audio') announcement = 'Recording stopped. Closing audio files.';
  announceProcessing(phase, announcement);
  if (phase === 'stopping_audio') setProcessingText('Closing the microphone and system-audio tracks…');
  else if (phase === 'waiting_for_processing') setProcessingText('Waiting for the file import to finish — this meeting is next…');
  else setProcessingText('Audio tracks closed. Preparing the final transcript…');
}

export function progressPercent(processed, total) {
  const t = Number(total);
  if (!Number.isFinite(t) || t <= 0) return 4;
  return Math.min(100, (Number(processed) / t) * 100 || 0);
}

export function onProcessingProgress(payload) {
  const phase = String(payload?.phase ?? '');
  const meetingId = payload?.meetingId ?? uiState.meetings.find((m) => m?.status === 'processing')?.id ?? null;
  const concerns = concernsView(payload?.meetingId);
  if (concerns) {
    let text = 'Transcribing saved audio.';
    if (phase === 'paused') text = 'Transcription paused while recording.';
    else if (phase === 'mixing') text = 'Preparing saved audio.';
    announceProcessing(phase, text);
  }
  if (phase === 'paused') {
    if (concerns) setProcessingText('Paused while you record — resumes when the meeting ends…');
    return;
  }
  const percent = progressPercent(payload?.processedSeconds, payload?.totalSeconds);
  if (meetingId !== null) {
    const before = uiState.jobProgress.get(meetingId);
    uiState.jobProgress.set(meetingId, { percent, phase });
    emit('jobProgress');
    if (Math.trunc(before ? before.percent : -1) !== Math.trunc(percent)) renderMeetingList();
  }
  if (!concerns) return;
  const bar = byId('processing-progress-bar');
  if (bar) bar.style.width = `${percent}%`;
  const processed = formatDuration(payload?.processedSeconds);
  const total = formatDuration(payload?.totalSeconds);
  if (phase === 'mixing') setProcessingText(`Balancing ${processed} of both source tracks…`);
  else if (phase === 'transcribing_sources') setProcessingText(`Checking the original audio tracks for speech… ${processed} of ${total}`);
  else setProcessingText(`Transcribed ${processed} of ${total}…`);
}

export function onTranscriptSegment(payload) {
  const meetingId = payload?.meetingId;
  if (!meetingId || meetingId !== uiState.selectedId || !payload.segment) return;
  appendLiveSegment(payload.segment);
  setProcessingText(`Transcribed ${formatDuration(payload.segment.end_seconds)} of the meeting…`);
}

// The error and cancellation events (their toasts and notifications come from the frame).
export function onProcessingOutcome(payload, kind) {
  const meetingId = payload?.meetingId ?? null;
  if (meetingId !== null) uiState.jobProgress.delete(meetingId);
  enableCancel();
  if (kind === 'error') {
    if (meetingId !== null && uiState.processingMeetingId === meetingId) clearOwnProcessing(meetingId);
    const message = typeof payload?.message === 'string' && payload.message ? payload.message : PROCESSING_ERROR_FALLBACK;
    announceProcessing('error', message);
    reloadJobs();
    return;
  }
  clearOwnProcessing(meetingId);
  announceProcessing('cancelled', 'Transcription cancelled. The source audio is safe.');
  refreshMeetingsQuietly(meetingId ?? undefined).catch(() => {});
  reloadJobs();
}
