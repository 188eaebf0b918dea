// The stage of the selected meeting: header chips, banners, player and the actions' states.
import { convertFileSrc, errorText, invoke } from '../shell/bridge.js';
import { byId, setHidden, setText, setTextIfChanged } from '../shell/dom.js';
import { formatDuration, formatMeetingDate } from '../shell/format.js';
import { call, emit } from '../shell/hooks.js';
import { uiState } from '../shell/state.js';
import { showToast } from '../shell/toast.js';
import { getModelAdvice } from '../models/facts.js';
import { renderHighlights, renderTranscript, stopSpeakerSample } from '../transcript/index.js';
import { isMeetingProcessing } from './library.js';
import { isLiveMeeting, selectedMeeting } from './selection.js';

const present = (path) => typeof path === 'string' && path !== '';
export const hasAnyAudio = (m) => present(m?.mixed_audio_path) || present(m?.microphone_path) || present(m?.system_audio_path);

const STATUS_TEXTS = { recording: 'Recording', processing: 'Transcribing', ready: 'Ready', recorded: 'Audio saved', interrupted: 'Recovered' };

export function shortModelName(id) {
  if (id === 'parakeet-tdt-0.6b-v3-quality') return 'Parakeet V3 · High';
  if (id === 'parakeet-tdt-0.6b-v3') return 'Parakeet V3 · Medium';
  return 'Parakeet V3';
}

const RATES = [1, 1.25, 1.5, 2];
const rateText = (rate) => `${rate}×`;

function renderSpeedButton() {
  const button = byId('playback-speed-button');
  if (!button) return;
  const text = rateText(uiState.playbackRate);
  setTextIfChanged(button, text);
  button.setAttribute('aria-label', `Playback speed ${text}`);
}

function renderPlayer(meeting) {
  const audio = byId('meeting-audio');
  const showFiles = byId('show-audio-files-button');
  const playable = present(meeting.mixed_audio_path) && meeting.status !== 'processing';
  setHidden('playback-row', !playable);
  if (playable) {
    const url = convertFileSrc(meeting.mixed_audio_path);
    if (audio && audio.getAttribute('src') !== url) {
      audio.setAttribute('src', url);
      audio.defaultPlaybackRate = uiState.playbackRate;
      audio.playbackRate = uiState.playbackRate;
    }
    if (showFiles) {
      showFiles.title = present(meeting.microphone_path) || present(meeting.system_audio_path)
        ? 'Playback is the mixed track. The microphone and system tracks are stored separately.'
        : 'Imported audio. The original file is kept in the meeting folder.';
    }
  } else {
    if (audio && audio.hasAttribute('src')) {
      audio.pause();
      audio.removeAttribute('src');
      audio.load();
    }
    if (showFiles) showFiles.title = '';
  }
  renderSpeedButton();
}

export function stepPlaybackSpeed() {
  const at = RATES.indexOf(uiState.playbackRate);
  uiState.playbackRate = RATES[(at + 1) % RATES.length];
  const audio = byId('meeting-audio');
  if (audio) {
    audio.defaultPlaybackRate = uiState.playbackRate;
    audio.playbackRate = uiState.playbackRate;
  }
  renderSpeedButton();
}

export async function showAudioFiles() {
  const meeting = selectedMeeting();
  if (!meeting) return;
  const path = [meeting.mixed_audio_path, meeting.microphone_path, meeting.system_audio_path].find(present);
  if (!path) return;
  try {
    await invoke('open_meeting_folder', { path });
  } catch (error) {
    showToast(errorText(error), 'error');
  }
}

// Whether the meeting can be transcribed again now, and why not: the one rule of More →
// "Retranscribe…" and of the recovery banner's "Retranscribe".
export function retranscribeState(meeting) {
  if (!meeting) return { disabled: true, tip: '' };
  const model = call('firstSpeechModel');
  let tip = '';
  if (!hasAnyAudio(meeting)) {
    tip = meeting.status === 'ready' ? 'The source audio was removed by your storage setting.' : 'There is no source audio to transcribe.';
  } else if (model && model.downloaded !== true) {
    tip = `${getModelAdvice(model)}, then retranscribe.`;
  }
  const busy = isLiveMeeting(meeting) || uiState.recording || uiState.processing || meeting.status === 'processing';
  return { disabled: busy || tip !== '', tip };
}

export function renderRetranscribeItem(meeting) {
  const retranscribe = byId('retranscribe-meeting-button');
  if (!retranscribe || !meeting) return;
  const { disabled, tip } = retranscribeState(meeting);
  retranscribe.disabled = disabled;
  retranscribe.title = tip;
}

function renderActions(meeting, live) {
  const processing = isMeetingProcessing(meeting);
  const audio = hasAnyAudio(meeting);
  for (const id of ['export-meeting-button', 'delete-meeting-button']) {
    const button = byId(id);
    if (button) button.disabled = live;
  }
  renderRetranscribeItem(meeting);
  const showFiles = byId('show-audio-files-button');
  if (showFiles) showFiles.disabled = !audio;
  setHidden('processing-banner', !processing);
  if (!processing) {
    const cancel = byId('cancel-processing-button');
    if (cancel) cancel.disabled = false;
  }
}

// Draws the selected meeting's stage. The frame's own re-renders (sidebar, home record button,
// recording console) follow the same `meetingView` notification.
export function renderMeetingView() {
  for (const id of ['meetings-new-button', 'meetings-empty-new-button']) {
    const button = byId(id);
    if (button) button.disabled = uiState.recording;
  }
  const any = uiState.meetings.length > 0;
  setHidden('meetings-empty', any);
  setHidden('meetings-layout', !any);
  const meeting = selectedMeeting();
  setHidden('meeting-stage', !meeting);
  setHidden('meeting-stage-empty', !any || Boolean(meeting));
  emit('recordingCheck', meeting);
  if (!meeting) {
    stopSpeakerSample();
    renderPlayerless();
    return;
  }
  const live = isLiveMeeting(meeting);
  const title = byId('meeting-title');
  if (title && document.activeElement !== title) title.value = meeting.title ?? '';
  setTextIfChanged('meeting-date', formatMeetingDate(meeting.started_at, false));
  setTextIfChanged('meeting-duration', `${formatDuration(meeting.duration_seconds)} audio`);
  // No audio to measure: a text-only meeting, or a recording whose length the console's clock
  // shows while it runs.
  setHidden('meeting-duration', live || (meeting.status === 'ready' && !hasAnyAudio(meeting)));
  setHidden('meeting-tracks', !(present(meeting.microphone_path) && present(meeting.system_audio_path)));
  const model = byId('meeting-model');
  if (model) {
    setTextIfChanged(model, shortModelName(meeting.transcription_model));
    setHidden(model, String(meeting.transcript ?? '').trim() === '');
  }
  const status = isMeetingProcessing(meeting) ? 'processing' : String(meeting.status ?? '');
  const chip = byId('meeting-status');
  if (chip) {
    setTextIfChanged(chip, STATUS_TEXTS[status] ?? status);
    chip.className = `status-chip ${status}`.trim();
  }
  // A redraw of the stage (a meeting event, another tab) keeps the turns that did not change,
  // with an editor open in one of them.
  renderTranscript(meeting, { keepEditors: true });
  emit('meetingStage', meeting, { live });
  renderHighlights(meeting);
  renderActions(meeting, live);
  const textOnly = meeting.status === 'ready' && !hasAnyAudio(meeting);
  setHidden('meeting-text-only', !textOnly);
  setHidden('audio-removed-notice', !textOnly || uiState.settings?.delete_audio_after_transcript === true);
  emit('recoveryBanner', meeting);
  renderPlayer(meeting);
}

function renderPlayerless() {
  const audio = byId('meeting-audio');
  if (audio && audio.hasAttribute('src')) {
    audio.pause();
    audio.removeAttribute('src');
    audio.load();
  }
  setHidden('playback-row', true);
}

export function setProcessingText(text) {
  setText('processing-copy', text);
}
