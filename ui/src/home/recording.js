// Starting and stopping a recording, the consent reminder, the console's clock and level
// polling, and marked moments.
import { invoke, errorText } from '../shell/bridge.js';
import { announceProcessing, byId, html, setHidden, setMarkup, setTextIfChanged } from '../shell/dom.js';
import { defaultMeetingTitle, formatClock, formatDuration, formatMeetingDate, parseTime } from '../shell/format.js';
import { call, emit } from '../shell/hooks.js';
import { BOTH_CAPTURES_LOST_TEXT } from '../shell/events.js';
import { showPage } from '../shell/navigation.js';
import { notifyUser } from '../shell/notify.js';
import { uiState } from '../shell/state.js';
import { readStored, STORAGE_KEYS, writeStored } from '../shell/storage.js';
import { showToast } from '../shell/toast.js';
import { getModelAdvice } from '../models/facts.js';
import { captureStateText, MICROPHONE_LOST_TEXT, trackHealthText } from './health.js';
import { LevelTracker, levelToMeter } from './levels.js';
import { drawConsoleMeter } from './meters.js';
import { refreshMicrophones, stopHomeMicTest } from './microphones.js';

// Consent reminder: one dialog for any number of start requests.
let pendingConsent = null;
export function askRecordingConsent() {
  if (readStored(STORAGE_KEYS.consentReminder) === 'dismissed') return Promise.resolve(true);
  if (pendingConsent) return pendingConsent;
  const dialog = byId('recording-consent-dialog');
  const box = byId('recording-consent-dismiss');
  box.checked = false;
  dialog.returnValue = '';
  pendingConsent = new Promise((resolve) => {
    dialog.addEventListener('close', () => {
      const yes = dialog.returnValue === 'confirm';
      if (yes && box.checked) writeStored(STORAGE_KEYS.consentReminder, 'dismissed');
      pendingConsent = null;
      resolve(yes);
    }, { once: true });
  });
  dialog.showModal();
  return pendingConsent;
}

const meetingStarted = (meeting) => parseTime(meeting?.started_at);

function renderConsoleHeader() {
  const meeting = uiState.activeMeeting;
  const start = meetingStarted(meeting);
  setTextIfChanged('recording-eyebrow', start === null ? 'Recording' : `Recording · ${formatMeetingDate(meeting.started_at)}`);
  const title = byId('recording-title');
  if (title && document.activeElement !== title) title.value = meeting?.title ?? '';
  renderMarks();
}

export function renderMarks() {
  const marks = byId('recording-marks');
  if (!marks) return;
  const highlights = Array.isArray(uiState.activeMeeting?.highlights) ? uiState.activeMeeting.highlights : [];
  if (!highlights.length) {
    setTextIfChanged(marks, 'Press Mark moment when something important is said. You can jump to it in the transcript later.');
    return;
  }
  setMarkup(marks, highlights.map((s) => html`<span class="mark-chip">✦ ${formatDuration(s)}</span>`));
}

export async function startRecording(title) {
  if (uiState.recording || uiState.startingRecording) return;
  if (uiState.processing) {
    showToast('Finishing the previous transcript. Open its progress to wait or cancel; the audio stays saved.');
    emit('recordButton');
    return;
  }
  uiState.startingRecording = true;
  emit('recordButton');
  try {
    if (!(await askRecordingConsent())) return;
    await Promise.all([stopHomeMicTest(), Promise.resolve(call('stopSettingsMicCheck')).catch(() => {})]);
    const name = typeof title === 'string' && title.trim() ? title.trim() : defaultMeetingTitle();
    setTextIfChanged('console-state', 'Recording both sides');
    await refreshMicrophones().catch(() => {});
    const meeting = await invoke('start_meeting_recording', { title: name, microphoneName: uiState.microphoneName ?? null });
    uiState.activeMeeting = meeting;
    uiState.recording = true;
    uiState.startedAt = meetingStarted(meeting) ?? Date.now();
    call('selectMeeting', meeting?.id);
    showPage('recording');
    startLevelPolling();
    emit('meetingView');
    renderConsoleHeader();
    const libraryRefresh = Promise.resolve(call('refreshLibrary', { select: meeting?.id })).catch(() => {});
    await libraryRefresh;
    if (uiState.importing || uiState.meetings.some((m) => m?.status === 'processing')) {
      showToast('Background transcription is paused while you record — it resumes when you stop.');
    }
  } catch (error) {
    showToast(errorText(error), 'error');
  } finally {
    uiState.startingRecording = false;
    emit('recordButton');
  }
}

// Level polling and the console's clock.
let trackers = { microphone: new LevelTracker(), system: new LevelTracker() };
let pollInFlight = false;

export function stopLevelPolling() {
  uiState.levelPollGeneration += 1;
  clearInterval(uiState.timer);
  clearInterval(uiState.levelTimer);
  uiState.timer = null;
  uiState.levelTimer = null;
}

function signalsFor(meetingId) {
  if (uiState.recordingSignals.meetingId !== meetingId) {
    uiState.recordingSignals = {
      meetingId, microphone: false, system: false, microphoneWarned: false, microphoneLost: false, systemLost: false,
    };
  }
  return uiState.recordingSignals;
}

function renderHealth(levels) {
  const elapsed = (Date.now() - uiState.healthMonitoringStartedAt) / 1000;
  const signals = signalsFor(uiState.activeMeeting?.id ?? null);
  const mic = levels?.microphone_health ?? null;
  const system = levels?.system_health ?? null;
  if ((mic && mic.signal_age_seconds != null) || Number(levels?.microphone) > 0.00002) signals.microphone = true;
  if ((system && system.signal_age_seconds != null) || Number(levels?.system_audio) > 0.00002) signals.system = true;
  // A lost capture is said once per track: the console's state line follows both tracks.
  if (system?.capture_failed) signals.systemLost = true;
  if (mic?.capture_failed && !signals.microphoneLost) {
    signals.microphoneLost = true;
    const text = signals.systemLost ? BOTH_CAPTURES_LOST_TEXT : MICROPHONE_LOST_TEXT;
    showToast(text, 'error');
    notifyUser(signals.systemLost ? 'Audio capture stopped' : 'Microphone stopped', text);
  }
  setTextIfChanged('console-state', captureStateText(signals.microphoneLost, signals.systemLost));
  const micText = trackHealthText(mic, 'Microphone', elapsed, signals.microphone, true);
  const systemText = trackHealthText(system, 'Meeting audio', elapsed, signals.system, false);

  const warning = [micText.warning, systemText.warning].filter(Boolean).join(' ');
  setTextIfChanged('recording-health-warning', warning);
  setHidden('recording-health-warning', !warning);
  setHidden('recording-alert', !warning);
  const hint = elapsed > 90 && signals.microphone && !signals.system && system && !systemText.warning;
  setHidden('meeting-audio-hint', !hint);
  for (const [prefix, text, health, key] of [
    ['microphone', micText, mic, STORAGE_KEYS.micConfirmed],
    ['system', systemText, system, STORAGE_KEYS.systemAudioConfirmed],
  ]) {
    setTextIfChanged(`${prefix}-signal-text`, text.signal);
    setTextIfChanged(`${prefix}-file-status`, text.file);
    const rail = byId(`${prefix}-rail`);
    rail?.classList.toggle('rail-error', Boolean(text.warning));
    rail?.classList.toggle('rail-ok', text.updating && !text.warning);
    if (health && health.signal_age_seconds != null && !health.capture_failed && readStored(key) !== 'true') {
      writeStored(key, 'true');
      emit('setupCard');
    }
  }
  setTextIfChanged('recording-health-summary', micText.updating && systemText.updating
    ? 'Both tracks are saved on this device as you record. Parakeet prepares the transcript after Stop.'
    : 'Checking audio files. Your final transcript will be prepared after Stop.');
  return { signals, elapsed };
}

function tickClock() {
  const elapsed = Math.max(0, (Date.now() - uiState.startedAt) / 1000);
  setTextIfChanged('recording-timer', formatClock(elapsed));
  setTextIfChanged('sidebar-recording-timer', formatClock(elapsed));
  if (uiState.activeMeeting) uiState.activeMeeting.duration_seconds = elapsed;
  if (Date.now() - uiState.lastHealthUpdate > 4000) {
    setTextIfChanged('recording-health-summary', 'Recording status unavailable. Checking the recorder…');
    setTextIfChanged('recording-health-warning', 'Audio-file updates cannot be confirmed. Check the recorder before continuing.');
    setHidden('recording-health-warning', false);
    setHidden('recording-alert', false);
  }
}

async function pollLevels(generation) {
  if (pollInFlight || generation !== uiState.levelPollGeneration) return;
  pollInFlight = true;
  try {
    const levels = await invoke('get_meeting_audio_levels', {});
    if (!levels || generation !== uiState.levelPollGeneration) return;
    uiState.lastHealthUpdate = Date.now();
    const { signals } = renderHealth(levels);
    if (!signals.microphone && !signals.microphoneWarned && Date.now() - uiState.healthMonitoringStartedAt > 12000) {
      signals.microphoneWarned = true;
      showToast('No microphone signal. Check the input device; system audio may still be recording.', 'error');
      notifyUser('No microphone signal', 'The microphone has captured only silence so far. Check your input device.');
    }
    const micAge = levels.microphone_health?.signal_age_seconds;
    const systemAge = levels.system_health?.signal_age_seconds;
    const micValue = micAge > 1 ? 0 : levelToMeter(levels.microphone);
    const systemValue = systemAge > 1 ? 0 : levelToMeter(levels.system_audio);
    drawConsoleMeter('microphone-meter', micValue);
    drawConsoleMeter('system-meter', systemValue);
    setTextIfChanged('microphone-level-word', trackers.microphone.push(micValue));
    setTextIfChanged('system-level-word', trackers.system.push(systemValue));
  } catch {
    // the clock reports a silent recorder after 4 s
  } finally {
    pollInFlight = false;
  }
}

export function startLevelPolling() {
  stopLevelPolling();
  const generation = uiState.levelPollGeneration;
  trackers = { microphone: new LevelTracker(), system: new LevelTracker() };
  pollInFlight = false;
  uiState.healthMonitoringStartedAt = Date.now();
  uiState.lastHealthUpdate = Date.now();
  renderHealth(null);
  renderConsoleHeader();
  tickClock();
  uiState.timer = setInterval(tickClock, 250);
  uiState.levelTimer = setInterval(() => pollLevels(generation), 120);
}

export async function stopRecording() {
  if (!uiState.recording || uiState.processing) return;
  const meetingId = uiState.activeMeeting?.id ?? uiState.selectedId;
  uiState.processing = true;
  uiState.processingMeetingId = meetingId;
  uiState.reportedProcessing.delete(meetingId);
  uiState.recording = false;
  stopLevelPolling();
  const stopButton = byId('stop-meeting-button');
  if (stopButton) stopButton.disabled = true;
  setHidden('recording-console', true);
  call('selectMeeting', meetingId);
  showPage('meetings');
  call('beginProcessingBanner', meetingId);
  emit('meetingView');
  emit('recordButton');
  announceProcessing('closing', 'Recording stopped. Closing audio files, then preparing your transcript.');
  try {
    const meeting = await invoke('stop_meeting_recording', {});
    uiState.activeMeeting = null;
    uiState.processing = false;
    uiState.processingMeetingId = null;
    await Promise.resolve(call('refreshLibrary', { select: meeting?.id ?? meetingId })).catch(() => {});
    if (!uiState.reportedProcessing.has(meeting?.id ?? meetingId)) {
      let text;
      if (meeting?.status === 'ready') text = 'Your recording is saved and the transcript is ready.';
      else if (call('firstSpeechModel')?.downloaded) text = 'Audio saved. Transcription did not finish. You can retry it from this meeting.';
      else text = `Audio saved. ${getModelAdvice(call('firstSpeechModel'))}, then choose Retranscribe on this meeting.`;
      announceProcessing(meeting?.status ?? 'stopped', text);
      showToast(text);
    }
  } catch (error) {
    uiState.processing = false;
    uiState.processingMeetingId = null;
    showToast(errorText(error), 'error');
    announceProcessing('stop-failed', errorText(error));
    let still = false;
    try {
      still = (await invoke('is_meeting_recording', {})) === true;
    } catch {
      still = false;
    }
    if (still) {
      uiState.recording = true;
      setHidden('recording-console', false);
      call('endProcessingBanner', meetingId, 'recording');
      showPage('recording');
      startLevelPolling();
    } else {
      uiState.activeMeeting = null;
      await Promise.resolve(call('refreshLibrary', {})).catch(() => {});
    }
  } finally {
    if (stopButton) stopButton.disabled = false;
    setHidden('recording-console', false);
    emit('meetingView');
    emit('recordButton');
  }
}

let flashing = false;
export async function markMoment() {
  if (!uiState.recording) return;
  try {
    const answer = await invoke('add_meeting_highlight', {});
    const seconds = Number(answer?.seconds);
    if (uiState.activeMeeting && Number.isFinite(seconds)) {
      const list = Array.isArray(uiState.activeMeeting.highlights) ? uiState.activeMeeting.highlights : [];
      uiState.activeMeeting.highlights = [...list, seconds];
    }
    emit('highlights');
    renderMarks();
    const time = formatDuration(seconds);
    if (!flashing) {
      flashing = true;
      const label = byId('highlight-button-label');
      if (label) label.textContent = `✦ Saved ${time}`;
      setTimeout(() => {
        flashing = false;
        if (label) label.textContent = '✦ Mark moment';
      }, 1600);
    }
    showToast(`Highlight saved at ${time}.`);
    notifyUser('Highlight saved', `Marked ${time} in this recording.`);
  } catch (error) {
    showToast(errorText(error), 'error');
  }
}

async function renameFromConsole() {
  const field = byId('recording-title');
  const meeting = uiState.activeMeeting;
  if (!field || !meeting) return;
  const title = field.value.trim();
  if (!title || title === meeting.title) {
    field.value = meeting.title ?? '';
    return;
  }
  try {
    const renamed = await call('renameMeeting', meeting, title);
    if (renamed && uiState.activeMeeting?.id === meeting.id) uiState.activeMeeting.title = renamed.title ?? title;
    emit('meetingView');
  } catch (error) {
    field.value = meeting.title ?? '';
    showToast(`Could not rename the meeting: ${errorText(error)}`, 'error');
  }
}

export function wireRecording() {
  byId('stop-meeting-button')?.addEventListener('click', () => stopRecording());
  byId('highlight-button')?.addEventListener('click', () => markMoment());
  byId('recording-audio-help-button')?.addEventListener('click', () => call('openAudioPermissions'));
  const title = byId('recording-title');
  title?.addEventListener('change', renameFromConsole);
  title?.addEventListener('keydown', (event) => {
    if (event.key === 'Enter') title.blur();
  });
}
