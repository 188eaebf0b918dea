// The microphone lists, the serial queue of microphone-test commands and the home mic test.
import { invoke, errorText } from '../shell/bridge.js';
import { byId, html, openDialogs, setMarkup, setText } from '../shell/dom.js';
import { emit } from '../shell/hooks.js';
import { uiState } from '../shell/state.js';
import { STORAGE_KEYS, writeStored } from '../shell/storage.js';
import { showToast } from '../shell/toast.js';
import { levelToMeter, levelWord } from './levels.js';
import { clearMeter, drawMiniMeter } from './meters.js';

const LIST_IDS = ['home-microphone-select', 'settings-microphone-select'];
let listRequest = 0;
let devices = [];

function renderDeviceLabel() {
  setText('microphone-device-label', uiState.microphoneName || uiState.defaultMicrophoneName || 'System default microphone');
}

function renderLists() {
  const chosen = uiState.microphoneName;
  const names = devices.map((d) => String(d?.name ?? ''));
  const options = [
    html`<option value="">${uiState.defaultMicrophoneName ? `System default · ${uiState.defaultMicrophoneName}` : 'System default microphone'}</option>`,
    ...names.map((name) => html`<option value="${name}">${name}</option>`),
  ];
  if (chosen && !names.includes(chosen)) options.push(html`<option value="${chosen}">${chosen} · Unavailable</option>`);
  for (const id of LIST_IDS) {
    const select = byId(id);
    if (!select) continue;
    setMarkup(select, options);
    select.value = chosen ?? '';
    select.title = chosen ?? '';
  }
  renderDeviceLabel();
}

// Resolves when the lists are filled; rejects with the error text after showing it (unless
// the caller reports it itself).
export async function refreshMicrophones({ reportFailure = true } = {}) {
  if (uiState.recording) return;
  const request = ++listRequest;
  try {
    const answer = await invoke('get_audio_inputs', {});
    if (request !== listRequest || uiState.recording) return;
    devices = Array.isArray(answer) ? answer : [];
    const fallback = devices.find((d) => d && d.is_default);
    uiState.defaultMicrophoneName = fallback ? String(fallback.name) : null;
    renderLists();
  } catch (error) {
    if (request !== listRequest || uiState.recording) return;
    if (reportFailure) showToast(`Could not list microphones: ${errorText(error)}`, 'error');
    throw error;
  }
}

export function chooseMicrophone(value) {
  uiState.microphoneName = value ? String(value) : null;
  for (const id of LIST_IDS) {
    const select = byId(id);
    if (!select) continue;
    if (Array.from(select.options).some((o) => o.value === (uiState.microphoneName ?? ''))) {
      select.value = uiState.microphoneName ?? '';
    }
    select.title = uiState.microphoneName ?? '';
  }
  renderDeviceLabel();
}

// Every start and stop of a microphone test goes through one queue.
let queue = Promise.resolve();
let streamOwner = null;
function enqueue(step) {
  const run = queue.then(step);
  queue = run.catch(() => {});
  return run;
}

export function runMicTestStart(token, stillWanted) {
  return enqueue(async () => {
    if (!stillWanted()) return false;
    await invoke('start_mic_test', { microphoneName: uiState.microphoneName ?? null });
    streamOwner = token;
    if (stillWanted()) return true;
    streamOwner = null;
    await invoke('stop_mic_test', {});
    return false;
  });
}

export function runMicTestStop(token) {
  return enqueue(async () => {
    if (streamOwner !== token) return;
    streamOwner = null;
    await invoke('stop_mic_test', {});
  });
}

// The home page's quick microphone test.
const homeTest = { running: false, starting: false, generation: 0, token: null, interval: null, autoStop: null };
const HOME_TEST_MS = 12000;

function homeTestAllowed() {
  if (uiState.recording || uiState.startingRecording || uiState.processing || uiState.importing) return false;
  if (document.visibilityState === 'hidden' || uiState.page !== 'home') return false;
  return !openDialogs().some((d) => d.id === 'onboarding-dialog' || d.id === 'audio-permissions-dialog');
}

export function homeTestActive() {
  return homeTest.running || homeTest.starting;
}

export async function startHomeMicTest() {
  if (!homeTestAllowed() || homeTestActive()) return;
  homeTest.starting = true;
  const generation = homeTest.generation;
  const token = {};
  homeTest.token = token;
  const wanted = () => homeTest.generation === generation && homeTestAllowed();
  try {
    await refreshMicrophones().catch(() => {});
    if (!wanted()) return;
    let started = false;
    try {
      started = await runMicTestStart(token, wanted);
    } catch (error) {
      if (wanted()) showToast(`Mic check could not start: ${errorText(error)}`, 'error');
      return;
    }
    if (!started) return;
    if (!wanted()) {
      runMicTestStop(token).catch(() => {});
      return;
    }
    homeTest.running = true;
    byId('home-mic-meter')?.classList.add('live');
    setText('home-mic-test-label', 'Stop test');
    setText('home-mic-status', 'Listening');
    homeTest.interval = setInterval(async () => {
      try {
        const level = await invoke('get_mic_test_level', {});
        if (homeTest.generation !== generation) return;
        const v = levelToMeter(level);
        drawMiniMeter('home-mic-meter', v);
        setText('home-mic-status', levelWord(v));
        if (v > 0.2) {
          writeStored(STORAGE_KEYS.micConfirmed, 'true');
          emit('setupCard');
        }
      } catch {
        // the next poll tries again
      }
    }, 150);
    homeTest.autoStop = setTimeout(() => stopHomeMicTest(), HOME_TEST_MS);
  } finally {
    if (homeTest.generation === generation) homeTest.starting = false;
  }
}

export function stopHomeMicTest() {
  homeTest.generation += 1;
  homeTest.starting = false;
  homeTest.running = false;
  clearInterval(homeTest.interval);
  clearTimeout(homeTest.autoStop);
  homeTest.interval = null;
  homeTest.autoStop = null;
  setText('home-mic-test-label', 'Test microphone');
  setText('home-mic-status', 'Ready');
  byId('home-mic-meter')?.classList.remove('live');
  clearMeter('home-mic-meter');
  const token = homeTest.token;
  homeTest.token = null;
  return token ? runMicTestStop(token).catch(() => {}) : Promise.resolve();
}

export function wireMicrophones() {
  for (const id of LIST_IDS) {
    const select = byId(id);
    if (!select) continue;
    select.addEventListener('focus', () => refreshMicrophones().catch(() => {}));
    select.addEventListener('change', () => {
      chooseMicrophone(select.value);
      if (id === 'home-microphone-select' && homeTestActive()) {
        stopHomeMicTest().then(() => startHomeMicTest());
      }
      if (id === 'settings-microphone-select') emit('settingsMicrophoneChanged');
    });
  }
  byId('home-mic-test-button')?.addEventListener('click', () => {
    if (homeTestActive()) stopHomeMicTest();
    else startHomeMicTest();
  });
}
