// The global record and highlight shortcuts (they work in any application).
import { shell } from '../shell/bridge.js';
import { byId, html, setMarkup, setText } from '../shell/dom.js';
import { call } from '../shell/hooks.js';
import { uiState } from '../shell/state.js';
import { readStored, STORAGE_KEYS } from '../shell/storage.js';
import { sharedTexts } from '@generated/shared_texts.js';

export const SHORTCUT_DEFAULTS = {
  record_shortcut: sharedTexts.defaultRecordShortcut,
  highlight_shortcut: sharedTexts.defaultHighlightShortcut,
};
const CONFLICT_NOTE = 'In use by another app — click the shortcut to pick a different one.';
const registered = {};
const conflicts = {};
export const shortcutCapture = { active: false };

const TOKEN_NAMES = { CmdOrCtrl: 'Ctrl', Cmd: '⌘', Ctrl: 'Ctrl', Alt: 'Alt', Shift: 'Shift', Super: 'Super' };
export function acceleratorTokens(accelerator) {
  return String(accelerator ?? '').split('+').filter(Boolean).map((t) => TOKEN_NAMES[t] ?? t);
}
export const acceleratorText = (accelerator) => acceleratorTokens(accelerator).join('+');
export const acceleratorKeycaps = (accelerator) => html`${acceleratorTokens(accelerator).map((t) => html`<kbd>${t}</kbd>`)}`;

export function shortcutFor(key) {
  const value = uiState.settings?.[key];
  return typeof value === 'string' && value ? value : SHORTCUT_DEFAULTS[key];
}

function runAction(key) {
  if (key === 'record_shortcut') {
    if (uiState.recording) call('stopRecording');
    else toggleRecordingFromShortcut();
  } else {
    call('markMoment');
  }
}

// Registers one shortcut; on failure the previous accelerator is registered again and the
// failure goes to the caller.
export async function registerShortcut(key, accelerator) {
  const previous = registered[key];
  if (previous === accelerator) return;
  const api = shell().globalShortcut;
  if (previous) {
    try {
      await api.unregister(previous);
    } catch {
      // it may be gone already
    }
    delete registered[key];
  }
  try {
    await api.register(accelerator, (event) => {
      if (event?.state === 'Pressed') runAction(key);
    });
    registered[key] = accelerator;
  } catch (error) {
    if (previous) {
      try {
        await api.register(previous, (event) => {
          if (event?.state === 'Pressed') runAction(key);
        });
        registered[key] = previous;
      } catch {
        // nothing registered for this key now
      }
    }
    throw error;
  }
}

export function clearShortcutConflict(key) {
  delete conflicts[key];
}

export async function registerShortcuts() {
  for (const key of ['record_shortcut', 'highlight_shortcut']) {
    try {
      await registerShortcut(key, shortcutFor(key));
      delete conflicts[key];
    } catch {
      conflicts[key] = CONFLICT_NOTE;
    }
  }
  renderShortcutTexts();
}

export function renderShortcutTexts() {
  if (shortcutCapture.active) return;
  const record = shortcutFor('record_shortcut');
  const highlight = shortcutFor('highlight_shortcut');
  setText('record-shortcut-button', acceleratorText(record));
  setText('highlight-shortcut-button', acceleratorText(highlight));
  setText('record-shortcut-copy', conflicts.record_shortcut || 'Toggles the recorder from any app.');
  setText('highlight-shortcut-copy', conflicts.highlight_shortcut || 'Saves a timestamped marker while recording.');
  setMarkup(byId('record-shortcut-hint'), acceleratorKeycaps(record));
  setMarkup(byId('sidebar-record-keys'), acceleratorKeycaps(record));
  byId('sidebar-record-button')?.setAttribute('aria-label', `Record a meeting (${acceleratorText(record)})`);
  const recordCard = byId('sidebar-record-button');
  if (recordCard) recordCard.title = `Record a meeting (${acceleratorText(record)})`;
  setText('highlight-shortcut-kbd', acceleratorText(highlight));
  const mark = byId('highlight-button');
  if (mark) mark.title = `Mark this moment (${acceleratorText(highlight)}, works globally)`;
}

// Also the tray's direct record request: bring the window forward when the user must see a
// dialog or a message first.
export async function toggleRecordingFromShortcut() {
  const needsWindow = uiState.processing
    || readStored(STORAGE_KEYS.consentReminder) !== 'dismissed'
    || !call('firstSpeechModel')?.downloaded;
  if (needsWindow) {
    try {
      const win = shell().window;
      await win.show();
      await win.unminimize();
      await win.setFocus();
    } catch {
      // the dialog still opens
    }
  }
  return call('startRecording');
}
