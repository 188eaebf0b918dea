// The recording-check card: what the stop saved on each track, asked once per meeting.
import { invoke } from '../shell/bridge.js';
import { byId, setHidden, setText } from '../shell/dom.js';
import { call } from '../shell/hooks.js';
import { hasAnyAudio } from '../meetings/stage.js';
import { uiState } from '../shell/state.js';
import { STORAGE_KEYS, readStored, writeStored } from '../shell/storage.js';

const dismissedKey = (id) => `${STORAGE_KEYS.checkDismissedPrefix}${id}`;

let shownForm = null;

function requestCheck(id) {
  if (uiState.recordingCheckPending.has(id)) return;
  uiState.recordingCheckPending.add(id);
  invoke('get_recording_check', { id }).then((check) => {
    uiState.recordingCheckPending.delete(id);
    uiState.recordingChecks.set(id, check && typeof check === 'object' ? check : null);
    if (uiState.selectedId === id) showRecordingCheck(call('selectedMeeting'));
  }, () => {
    uiState.recordingCheckPending.delete(id);
  });
}

// The card's form for a stored check: a warning, the one-time success form or a subtle notice.
export function checkForm(check, meeting) {
  if (!check) return null;
  const lines = [];
  for (const [key, label] of [['microphone', 'Microphone'], ['system', 'Meeting audio']]) {
    const track = check[key];
    if (!track || track.finalized !== true || !(Number(track.written_seconds) > 0)) {
      lines.push(`${label}: saved audio could not be confirmed.`);
    } else if (track.had_errors === true) {
      lines.push(`${label}: capture or file updates had a problem. Play the audio and check for gaps.`);
    } else if (key === 'microphone' && track.sound_detected !== true) {
      lines.push(`${label}: no sound was detected. Check the input, mute switch or call output before your next recording.`);
    }
  }
  if (lines.length) return { kind: 'warning', title: 'Check this recording', text: lines.join(' '), button: 'Check audio setup' };
  if (check.system?.sound_detected === true) {
    const ready = meeting.status === 'ready' ? ' Your transcript is ready.' : ' Your transcript is not ready yet.';
    return { kind: 'success', title: 'Your recording is saved',
      text: `Sound was detected on both channels and both audio files were finalized.${ready} Play a sample to check it captured what you expected.`, button: null };
  }
  return { kind: 'subtle', title: '', text: 'No meeting audio detected. This is normal if only you were speaking.', button: 'Audio setup' };
}

export function showRecordingCheck(meeting) {
  const card = byId('recording-check-card');
  setHidden(card, true);
  shownForm = null;
  if (!card || !meeting) return;
  const live = uiState.recording && uiState.activeMeeting?.id === meeting.id;
  if (live || meeting.status === 'recording' || meeting.status === 'processing' || call('isMeetingProcessing', meeting)) return;
  if (!hasAnyAudio(meeting) || readStored(dismissedKey(meeting.id)) !== null) return;
  if (!uiState.recordingChecks.has(meeting.id)) {
    requestCheck(meeting.id);
    return;
  }
  const form = checkForm(uiState.recordingChecks.get(meeting.id), meeting);
  if (!form) return;
  if (form.kind === 'success') {
    const first = readStored(STORAGE_KEYS.firstCheckMeeting);
    if (readStored(STORAGE_KEYS.firstCheckReviewed) !== null || (first !== null && first !== meeting.id)) return;
    if (first === null) writeStored(STORAGE_KEYS.firstCheckMeeting, meeting.id);
  }
  card.querySelector('.banner-icon use')?.setAttribute('href', form.kind === 'warning' ? '#i-alert' : '#i-check-circle');
  card.classList.toggle('needs-attention', form.kind === 'warning');
  card.classList.toggle('subtle-notice', form.kind === 'subtle');
  card.classList.toggle('success', form.kind === 'success');
  setText('recording-check-title', form.title);
  setHidden('recording-check-title', !form.title);
  setText('recording-check-text', form.text);
  const setup = byId('recording-check-setup-button');
  setHidden(setup, !form.button);
  if (form.button) setText(setup, form.button);
  shownForm = form.kind;
  setHidden(card, false);
}

function dismissCheck() {
  const id = uiState.selectedId;
  if (id === null || id === undefined) return;
  writeStored(dismissedKey(id), 'true');
  if (shownForm === 'success') writeStored(STORAGE_KEYS.firstCheckReviewed, 'true');
  showRecordingCheck(call('selectedMeeting'));
}

export function wireRecordingCheck() {
  byId('recording-check-setup-button')?.addEventListener('click', () => call('openOnboarding', 'audio'));
  byId('dismiss-recording-check-button')?.addEventListener('click', dismissCheck);
}
