// The settings mic check: a live meter and a word for how loud the microphone hears the user.
import { invoke, errorText } from '../shell/bridge.js';
import { byId, setHidden, setText } from '../shell/dom.js';
import { emit } from '../shell/hooks.js';
import { uiState } from '../shell/state.js';
import { STORAGE_KEYS, writeStored } from '../shell/storage.js';
import { LevelTracker, levelToMeter } from '../home/levels.js';
import { clearMeter, drawConsoleMeter } from '../home/meters.js';
import { refreshMicrophones, runMicTestStart, runMicTestStop } from '../home/microphones.js';

const IDLE_TEXT = 'Make sure your microphone is picking you up.';
const check = { token: null, busy: false, interval: null };

const allowed = () => uiState.page === 'settings' && document.visibilityState !== 'hidden'
  && !uiState.recording && !uiState.startingRecording;

function clearPolling() {
  clearInterval(check.interval);
  check.interval = null;
  uiState.micTestTimer = null;
}

function setButton(label, disabled) {
  const button = byId('settings-mic-test-button');
  if (!button) return;
  button.textContent = label;
  button.disabled = disabled;
}

export const settingsMicCheckActive = () => check.token !== null;

export async function startSettingsMicTest() {
  if (check.busy || !allowed()) return;
  check.busy = true;
  const previous = check.token;
  const token = {};
  check.token = token;
  clearPolling();
  setButton('Test', true);
  setHidden('settings-mic-test-meter', true);
  setText('settings-mic-test-copy', 'Starting microphone…');
  const wanted = () => check.token === token && allowed();
  try {
    if (previous) await runMicTestStop(previous).catch(() => {});
    await refreshMicrophones().catch(() => {});
    if (!(await runMicTestStart(token, wanted)) || !wanted()) return;
    setButton('Stop', false);
    setHidden('settings-mic-test-meter', false);
    const tracker = new LevelTracker();
    check.interval = setInterval(async () => {
      try {
        const level = await invoke('get_mic_test_level', {});
        if (check.token !== token) return;
        const v = levelToMeter(level);
        drawConsoleMeter('settings-mic-test-meter', v);
        setText('settings-mic-test-copy', `Listening… your voice is ${tracker.push(v)}.`);
        if (v > 0.2) {
          writeStored(STORAGE_KEYS.micConfirmed, 'true');
          emit('setupCard');
        }
      } catch {
        // the next poll tries again
      }
    }, 120);
    uiState.micTestTimer = check.interval;
  } catch (error) {
    if (wanted()) setText('settings-mic-test-copy', errorText(error));
    // No check runs after a failed start: the next press starts one.
    if (check.token === token) check.token = null;
  } finally {
    check.busy = false;
    const button = byId('settings-mic-test-button');
    if (button) button.disabled = false;
  }
}

export function stopSettingsMicCheck() {
  const token = check.token;
  check.token = null;
  clearPolling();
  setButton('Test', check.busy);
  setHidden('settings-mic-test-meter', true);
  clearMeter('settings-mic-test-meter');
  setText('settings-mic-test-copy', IDLE_TEXT);
  return token ? runMicTestStop(token).catch(() => {}) : Promise.resolve();
}

export function wireMicCheck() {
  byId('settings-mic-test-button')?.addEventListener('click', () => {
    if (check.token) stopSettingsMicCheck();
    else startSettingsMicTest();
  });
}

// A different device chosen during a check restarts it.
export function restartSettingsMicCheck() {
  if (!check.token) return;
  stopSettingsMicCheck().then(() => startSettingsMicTest());
}
