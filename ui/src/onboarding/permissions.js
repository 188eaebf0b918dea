// The permission check, the microphone readiness row, and the audio-permission help, which lives
// in the onboarding's audio step and moves into a dialog of its own when asked for elsewhere.
import { invoke, errorText } from '../shell/bridge.js';
import { byId, setText } from '../shell/dom.js';
import { call, emit } from '../shell/hooks.js';
import { uiState } from '../shell/state.js';
import { readStored, STORAGE_KEYS } from '../shell/storage.js';
import { showToast } from '../shell/toast.js';

// The microphone left to the system's own settings: this platform's word, and the word of the
// system the permission model was first written for, read alike.
const SYSTEM_MANAGED = ['managed_by_system', 'managed_by_windows'];
// A check that fails counts as the system's answer.
const FALLBACK = { microphone: 'managed_by_system', system_audio: 'granted' };

export const microphoneWord = () => {
  const word = uiState.permissions?.microphone;
  return typeof word === 'string' ? word : '';
};
const systemManaged = () => SYSTEM_MANAGED.includes(microphoneWord());
export const microphoneBlocked = () => ['denied', 'restricted'].includes(microphoneWord());
export const microphoneAllowed = () => microphoneWord() === 'granted' || systemManaged();

const READINESS = {
  managed_by_system: ['Check input', 'Controlled by the system’s sound settings.'],
  managed_by_windows: ['Check input', 'Controlled by the system’s microphone settings.'],
  granted: ['Allowed', 'Allowed by the system.'],
  denied: ['Blocked', 'Enable access in the system’s microphone settings.'],
  restricted: ['Blocked', 'Enable access in the system’s microphone settings.'],
  unknown: ['Not verified', 'Could not verify access. Check the permission in Settings.'],
};

export function renderMicrophoneReadiness() {
  const word = microphoneWord();
  const [state, copy] = Object.hasOwn(READINESS, word) ? READINESS[word] : ['On first use', 'The system will ask when recording begins.'];
  setText('microphone-readiness-state', state);
  setText('microphone-readiness-copy', copy);
  const row = byId('microphone-readiness');
  row?.classList.toggle('needs-attention', microphoneBlocked());
  row?.classList.toggle('needs-check', systemManaged() || !microphoneAllowed());
}

const onboardingComplete = () => readStored(STORAGE_KEYS.onboarding) === 'complete'
  || readStored(STORAGE_KEYS.legacyOnboarding) === 'complete';

export async function checkPermissions({ open = true } = {}) {
  try {
    const answer = await invoke('check_permissions', {});
    uiState.permissions = answer && typeof answer === 'object' ? answer : { ...FALLBACK };
  } catch {
    uiState.permissions = { ...FALLBACK };
  }
  renderMicrophoneReadiness();
  emit('setupCard');
  emit('onboarding');
  if (!open) return;
  const blocked = microphoneBlocked();
  const firstTime = !onboardingComplete() && readStored(STORAGE_KEYS.setupSeen) !== 'true';
  if (firstTime || blocked) call('openOnboarding', blocked ? 'audio' : 'model');
}

const FEEDBACK = {
  granted: 'Microphone access is allowed. Check meeting audio with a short recording; permission alone does not confirm sound is reaching the app.',
  denied: 'Microphone access is still blocked. Turn on Quorvane in Settings, then check again.',
  not_determined: 'Microphone access has not been requested. Use Mic check in Settings or start a short recording, then choose Allow.',
};
const OTHER_FEEDBACK = 'The system manages microphone access. Check its sound settings, then use Mic check to confirm sound.';

let rechecking = false;
export async function recheckPermissions() {
  if (rechecking) return;
  rechecking = true;
  const button = byId('recheck-permissions-button');
  if (button) button.disabled = true;
  setText('permission-check-feedback', 'Checking microphone access…');
  try {
    await checkPermissions({ open: false });
    const word = microphoneWord();
    setText('permission-check-feedback', Object.hasOwn(FEEDBACK, word) ? FEEDBACK[word] : OTHER_FEEDBACK);
  } finally {
    if (button) button.disabled = false;
    rechecking = false;
  }
}

let openingPane = false;
export async function openPrivacyPane(pane) {
  if (openingPane) return;
  openingPane = true;
  try {
    await invoke('open_privacy_settings', { pane });
    setText('permission-check-feedback',
      'Return to Quorvane after changing access. If your system asks for a restart, finish any recording before quitting.');
  } catch (error) {
    setText('permission-check-feedback',
      `Settings could not open. Follow the steps above to open it manually. ${errorText(error)}`);
    showToast(pane === 'microphone'
      ? 'Could not open the microphone settings. Open your system’s sound settings manually.'
      : 'Could not open the sound settings. Open your system’s sound settings manually.', 'error');
  } finally {
    openingPane = false;
  }
}

// The help block exists once: in the onboarding's audio step, or in its own dialog.
export function restorePermissionHelp() {
  const dialog = byId('audio-permissions-dialog');
  if (dialog?.open) dialog.close();
  const help = byId('audio-permission-help');
  const home = byId('onboarding-permission-host');
  if (help && home && help.parentElement !== home) home.appendChild(help);
}

export async function openAudioPermissions() {
  const dialog = byId('audio-permissions-dialog');
  if (!dialog || dialog.open) return;
  call('stopHomeMicTest');
  Promise.resolve(call('stopSettingsMicCheck')).catch(() => {});
  const onboarding = byId('onboarding-dialog');
  if (onboarding?.open) onboarding.close();
  const help = byId('audio-permission-help');
  if (help) byId('audio-permissions-host')?.appendChild(help);
  dialog.showModal();
  await recheckPermissions();
}

export function wirePermissions() {
  byId('recheck-permissions-button')?.addEventListener('click', () => recheckPermissions());
  byId('open-microphone-settings-button')?.addEventListener('click', () => openPrivacyPane('microphone'));
  byId('open-system-audio-settings-button')?.addEventListener('click', () => openPrivacyPane('system_audio'));
  byId('audio-permissions-dialog')?.addEventListener('close', () => restorePermissionHelp());
}
