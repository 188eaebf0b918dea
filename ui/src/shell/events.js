// The backend's events the page reacts to, subscribed one after another in this order.
import { listen } from './bridge.js';
import { logUiDiagnostic } from './diagnostics.js';
import { call, emit } from './hooks.js';
import { goHome } from './navigation.js';
import { notifyUser } from './notify.js';
import { uiState } from './state.js';
import { showToast } from './toast.js';

export const SYSTEM_AUDIO_LOST_TEXT =
  'System audio capture stopped — the playback device changed or was disconnected. The rest of this meeting records your microphone only.';
// Both captures lost (the sound server went away): nothing records on.
export const BOTH_CAPTURES_LOST_TEXT =
  'Microphone and system audio capture both stopped — the sound server or the audio devices went away. Nothing more of this meeting is being recorded. Stop the recording, then check your audio devices.';

function onMeetingStateChanged(meeting) {
  if (!meeting || typeof meeting !== 'object' || meeting.id == null) return;
  const known = uiState.meetings.find((m) => m.id === meeting.id);
  if (known?.status === 'processing' && meeting.status === 'ready') {
    notifyUser('Transcript ready', meeting.title || 'The meeting transcript is ready.');
  }
  if (meeting.status !== 'processing') {
    uiState.jobProgress.delete(meeting.id);
    if (uiState.processingMeetingId === meeting.id) {
      uiState.processing = false;
      uiState.processingMeetingId = null;
      emit('recordButton');
    }
  }
  call('onMeetingStateChanged', meeting, known);
  const opensImport = uiState.importing && !known && meeting.status === 'processing'
    && !uiState.recording && !uiState.editingSummary && !uiState.editingNote;
  Promise.resolve(call('applyMeetingChange', meeting)).catch(() => {}).then(() => {
    if (opensImport) call('openMeeting', meeting.id);
  });
  Promise.resolve(call('loadJobs')).catch(() => {});
}

function onUpdateAvailable(payload) {
  const version = payload && typeof payload === 'object' ? payload.latest_version : null;
  showToast(version ? `Quorvane ${version} is available. See Settings → About.` : 'A Quorvane update is available.');
}

function onSystemAudioLost(payload) {
  let text = typeof payload === 'string' ? payload : payload && typeof payload.message === 'string' ? payload.message : '';
  if (!text) text = SYSTEM_AUDIO_LOST_TEXT;
  // The event's text says the microphone records on: not so once the microphone was lost too.
  const signals = uiState.recording ? uiState.recordingSignals : null;
  if (signals && signals.meetingId === (uiState.activeMeeting?.id ?? null)) {
    signals.systemLost = true;
    if (signals.microphoneLost) text = BOTH_CAPTURES_LOST_TEXT;
  }
  showToast(text, 'error');
  notifyUser('System audio stopped', text);
}

function onProcessingError(payload) {
  const message = String(payload?.message || 'The audio was saved, but transcription could not finish.');
  showToast(message, 'error');
  notifyUser('Transcription needs attention', message);
  if (payload?.meetingId) uiState.reportedProcessing.add(payload.meetingId);
  call('onProcessingOutcome', payload, 'error');
}

function onProcessingCancelled(payload) {
  showToast('Transcription cancelled. The source audio is safe.');
  if (payload?.meetingId) uiState.reportedProcessing.add(payload.meetingId);
  call('onProcessingOutcome', payload, 'cancelled');
}

function onDownloadProgress(payload) {
  if (!payload || payload.id !== uiState.downloadingModel) return;
  uiState.modelProgress = { downloaded: payload.downloaded, total: payload.total };
  emit('modelState');
}

const SUBSCRIPTIONS = [
  ['new-meeting-requested', () => goHome()],
  ['direct-record-requested', () => call('toggleRecordingFromShortcut')],
  ['stop-recording-requested', () => call('stopRecording')],
  ['meeting-state-changed', onMeetingStateChanged],
  ['update-available', onUpdateAvailable],
  ['meeting-transcript-segment', (p) => call('onTranscriptSegment', p)],
  ['meeting-finalization-progress', (p) => call('onFinalizationProgress', p)],
  ['meeting-processing-progress', (p) => call('onProcessingProgress', p)],
  ['system-audio-lost', onSystemAudioLost],
  ['meeting-processing-error', onProcessingError],
  ['meeting-processing-cancelled', onProcessingCancelled],
  ['model-download-progress', onDownloadProgress],
  ['model-download-complete', () => {}],
];

export async function subscribeToEvents() {
  window.addEventListener('error', (event) => logUiDiagnostic('error', event.lineno || 0));
  window.addEventListener('unhandledrejection', () => logUiDiagnostic('unhandled_rejection', 0));
  for (const [name, handler] of SUBSCRIPTIONS) {
    await listen(name, (event) => handler(event?.payload));
  }
}
