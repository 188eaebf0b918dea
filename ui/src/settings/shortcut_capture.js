// Changing a global shortcut by pressing the new combination.
import { invoke, errorText } from '../shell/bridge.js';
import { byId, setText } from '../shell/dom.js';
import { uiState } from '../shell/state.js';
import { showToast } from '../shell/toast.js';
import {
  acceleratorText, clearShortcutConflict, registerShortcut, renderShortcutTexts, shortcutCapture, shortcutFor,
} from '../home/shortcuts.js';

const IDS = {
  record_shortcut: { button: 'record-shortcut-button', note: 'record-shortcut-copy', other: 'highlight_shortcut' },
  highlight_shortcut: { button: 'highlight-shortcut-button', note: 'highlight-shortcut-copy', other: 'record_shortcut' },
};
const MODIFIER_KEYS = ['Shift', 'Control', 'Alt', 'AltGraph', 'Meta', 'OS', 'Super', 'Hyper'];
const NAMED_KEYS = {
  ' ': 'Space', Spacebar: 'Space', ArrowUp: 'Up', ArrowDown: 'Down', ArrowLeft: 'Left', ArrowRight: 'Right',
  Enter: 'Enter', Backspace: 'Backspace', Delete: 'Delete', Tab: 'Tab', Home: 'Home', End: 'End',
  PageUp: 'PageUp', PageDown: 'PageDown',
};
const isFunctionKey = (name) => /^F[1-9][0-9]?$/.test(name);

export function keyName(key) {
  if (typeof key !== 'string' || !key) return null;
  if (Object.hasOwn(NAMED_KEYS, key)) return NAMED_KEYS[key];
  if (isFunctionKey(key)) return key;
  if (Array.from(key).length === 1) return key.toUpperCase();
  return null;
}

export function acceleratorOf(event) {
  const modifiers = [];
  if (event.ctrlKey) modifiers.push('CmdOrCtrl');
  if (event.metaKey) modifiers.push('Super');
  if (event.altKey) modifiers.push('Alt');
  if (event.shiftKey) modifiers.push('Shift');
  return { modifiers, name: keyName(event.key) };
}

let capture = null;

function endCapture() {
  if (!capture) return;
  window.removeEventListener('keydown', capture.onKey, true);
  window.removeEventListener('pointerdown', capture.onPointer, true);
  capture = null;
  shortcutCapture.active = false;
  renderShortcutTexts();
}

async function accept(key, accelerator) {
  const { note } = IDS[key];
  try {
    await registerShortcut(key, accelerator);
  } catch {
    setText(note, 'That combination is taken by another app. Try another · Esc cancels.');
    return;
  }
  try {
    uiState.settings = await invoke('update_settings', { updates: { [key]: accelerator } });
    clearShortcutConflict(key);
    showToast(`Shortcut saved: ${acceleratorText(accelerator)}.`);
  } catch (error) {
    showToast(`Could not save the shortcut: ${errorText(error)}`, 'error');
  }
  endCapture();
}

export function captureShortcut(key) {
  if (capture || !Object.hasOwn(IDS, key)) return;
  const { button, note, other } = IDS[key];
  shortcutCapture.active = true;
  setText(button, 'Press keys…');
  setText(note, 'Press the new combination now · Esc keeps the current one.');
  const state = { busy: false };
  const onKey = (event) => {
    event.preventDefault();
    event.stopImmediatePropagation();
    if (state.busy) return;
    if (event.key === 'Escape') {
      endCapture();
      return;
    }
    if (MODIFIER_KEYS.includes(event.key)) return;
    const { modifiers, name } = acceleratorOf(event);
    if (!name) {
      setText(note, 'That key cannot be used. Try another · Esc cancels.');
      return;
    }
    if (!modifiers.length && !isFunctionKey(name)) {
      setText(note, 'Add at least one modifier (Ctrl, Super, Alt, or Shift) · Esc cancels.');
      return;
    }
    const accelerator = [...modifiers, name].join('+');
    if (accelerator === shortcutFor(other)) {
      setText(note, 'Already used by the other Quorvane shortcut. Try another · Esc cancels.');
      return;
    }
    state.busy = true;
    accept(key, accelerator).finally(() => {
      state.busy = false;
    });
  };
  const onPointer = () => endCapture();
  capture = { onKey, onPointer };
  window.addEventListener('keydown', onKey, true);
  // The press of the click that started the capture is over by now, so it does not end it.
  window.addEventListener('pointerdown', onPointer, true);
}

export function wireShortcutCapture() {
  byId('record-shortcut-button')?.addEventListener('click', () => captureShortcut('record_shortcut'));
  byId('highlight-shortcut-button')?.addEventListener('click', () => captureShortcut('highlight_shortcut'));
}
