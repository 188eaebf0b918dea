// The home page: record button and reason line, setup card, recent meetings, silent mode.
import { invoke, errorText } from '../shell/bridge.js';
import { byId, html, setHidden, setMarkup, setText, setTextIfChanged } from '../shell/dom.js';
import { formatDuration, formatMeetingDate } from '../shell/format.js';
import { call } from '../shell/hooks.js';
import { uiState } from '../shell/state.js';
import { readStored, STORAGE_KEYS } from '../shell/storage.js';
import { showToast } from '../shell/toast.js';
import { needsPlacement } from '../models/facts.js';

const firstModelDownloaded = () => Boolean(call('firstSpeechModel')?.downloaded);

export function renderRecordButton() {
  const button = byId('empty-start-button');
  if (button) button.disabled = uiState.recording || uiState.processing || uiState.startingRecording;
  let label = 'Start recording';
  if (uiState.startingRecording) label = 'Starting recording…';
  else if (uiState.processing) label = 'Finishing previous transcript…';
  setTextIfChanged('home-record-button-label', label);
  setTextIfChanged('home-record-button-detail', uiState.processing ? 'Your audio stays saved' : 'Microphone + meeting audio');
  let reason = '';
  if (uiState.processing) {
    reason = 'Wait for the previous transcript, or view its progress and cancel transcription to record again. The saved audio is kept.';
  } else if (uiState.startingRecording) {
    reason = 'Allow audio access if your computer asks. Recording begins when the devices are ready.';
  } else if (!firstModelDownloaded()) {
    reason = needsPlacement(call('firstSpeechModel'))
      ? 'You can record audio now. Place a Parakeet model folder in the models folder to transcribe it afterwards.'
      : 'You can record audio now. Download Parakeet to transcribe it afterwards.';
  }
  setTextIfChanged('start-recording-reason', reason);
  setHidden('view-processing-button', !(uiState.processing && uiState.processingMeetingId));
  const sidebar = byId('sidebar-record-button');
  if (sidebar) sidebar.disabled = uiState.processing || uiState.startingRecording;
}

export function renderSetupCard() {
  const permission = uiState.permissions?.microphone;
  const micBlocked = permission === 'denied' || permission === 'restricted';
  const micDone = !micBlocked && readStored(STORAGE_KEYS.micConfirmed) === 'true';
  const modelDone = firstModelDownloaded();
  byId('setup-mic')?.classList.toggle('done', micDone);
  byId('setup-mic')?.classList.toggle('needs-attention', micBlocked);
  byId('setup-system')?.classList.add('done');
  byId('setup-model')?.classList.toggle('done', modelDone);
  byId('setup-model')?.classList.toggle('working', Boolean(uiState.downloadingModel));
  let micCopy = 'Say a few words so Quorvane can confirm it hears you.';
  if (micBlocked) micCopy = 'Microphone access is blocked. Allow Quorvane in your privacy settings, then test again.';
  else if (micDone) micCopy = 'Quorvane heard you. Test again after changing microphones.';
  setTextIfChanged('setup-mic-copy', micCopy);
  setTextIfChanged('setup-system-copy', 'Speaker or headset. Checked again each time you record.');
  const done = (micDone ? 1 : 0) + 1 + (modelDone ? 1 : 0);
  setTextIfChanged('setup-count', `${done} of 3`);
  const bar = byId('setup-progress-bar');
  if (bar) bar.style.width = `${Math.round((done / 3) * 100)}%`;
  setTextIfChanged('setup-title', done === 3 ? 'Ready to record' : 'Finish setup');
}

// `newest`: the first meetings of a list still arriving (newest first), else the whole list.
// Drawn again only when its rows change: every redraw of the library and every meeting event
// comes through here.
const recentMarkup = new WeakMap();
export function renderRecentMeetings(newest = uiState.meetings) {
  const list = byId('home-recent-list');
  if (!list) return;
  const meetings = (Array.isArray(newest) ? newest : uiState.meetings).slice(0, 4);
  setHidden('view-all-meetings-button', meetings.length === 0);
  const markup = meetings.length
    ? html`${meetings.map((m) => html`<button type="button" class="recent-row" data-meeting-id="${m.id}">
    <span class="recent-date">${formatMeetingDate(m.started_at ?? m.created_at, true)}</span>
    <span class="recent-title" dir="auto">${m.title ?? ''}</span>
    <span class="recent-status">${call('statusLabel', m) || ''}</span>
    <span class="recent-duration">${m.status === 'recording' ? 'live' : formatDuration(m.duration_seconds)}</span>
    <svg class="i"><use href="#i-chevron-right"/></svg>
  </button>`)}`
    : html`<p class="recent-empty"><strong>No meetings yet</strong>Recorded and imported meetings collect here, grouped by day.</p>`;
  const text = markup.toString();
  if (recentMarkup.get(list) === text) return;
  recentMarkup.set(list, text);
  setMarkup(list, markup);
}

const SILENT_IDS = ['home-silent-toggle', 'console-silent-toggle', 'settings-silent-toggle'];
export function renderSilentMode() {
  const on = uiState.settings?.silent_mode_enabled === true;
  for (const id of SILENT_IDS) {
    const box = byId(id);
    if (box) box.checked = on;
  }
}

export async function setSilentMode(enabled) {
  if (!uiState.settings) {
    renderSilentMode();
    return;
  }
  try {
    uiState.settings = await invoke('update_settings', { updates: { silent_mode_enabled: Boolean(enabled) } });
    showToast(uiState.settings?.silent_mode_enabled
      ? 'Silent mode on. Notifications are paused until you turn it off.'
      : 'Silent mode off. Notifications are back.');
  } catch (error) {
    showToast(`Could not update silent mode: ${errorText(error)}`, 'error');
  }
  renderSilentMode();
}

export function renderHomeModelName() {
  const model = call('firstSpeechModel');
  setText('home-model-name', model ? String(model.name ?? model.id ?? '') : '');
}

export function wireHomePage() {
  for (const id of SILENT_IDS) byId(id)?.addEventListener('change', (event) => setSilentMode(event.target.checked));
  byId('home-recent-list')?.addEventListener('click', (event) => {
    const row = event.target.closest('[data-meeting-id]');
    if (row) call('openMeeting', row.dataset.meetingId);
  });
  byId('view-all-meetings-button')?.addEventListener('click', () => {
    call('showPage', 'meetings');
  });
  byId('view-processing-button')?.addEventListener('click', () => {
    if (uiState.processingMeetingId) call('openMeeting', uiState.processingMeetingId);
  });
  byId('home-model-link')?.addEventListener('click', () => call('openSettings', 'transcription'));
  byId('open-setup-button')?.addEventListener('click', () => call('openOnboarding'));
  byId('home-model-info-button')?.addEventListener('click', (event) => {
    event.preventDefault();
    call('showModelInfo');
  });
  byId('home-download-model-button')?.addEventListener('click', () => call('downloadModel'));
  byId('home-cancel-model-button')?.addEventListener('click', () => call('cancelModelDownload'));
}
