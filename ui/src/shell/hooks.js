// How screens plug into the frame.
//
// registerScreen({ name, wire }) — called once by each screen module when it is imported;
// `wire()` attaches the screen's control handlers at start-up, in registration order.
//
// provide(name, fn) / call(name, ...args) — one function per name that the frame or another
// screen calls. Until a screen provides it, the default below answers.
//
// on(name, fn) / emit(name, ...args) — notifications with any number of listeners, for
// re-rendering after state changed (a listener that throws is reported and skipped).
import { invoke, shell } from './bridge.js';
import { uiState } from './state.js';

const screens = [];
export function registerScreen(screen) {
  screens.push(screen);
}
export function wireScreens() {
  for (const screen of screens) screen.wire?.();
}

const SPEECH_MODEL_IDS = ['parakeet-tdt-0.6b-v3', 'parakeet-tdt-0.6b-v3-quality'];

// The defaults: the least each function does until the screen that owns it provides it.
const defaults = {
  // Meetings screen.
  async loadMeetings() {
    uiState.meetings = await invoke('list_meetings', {});
    emit('meetingView');
  },
  async refreshLibrary({ select } = {}) {
    if (select !== undefined) uiState.selectedId = select;
    await call('loadMeetings');
  },
  async refreshMeetingsQuietly() {
    try {
      await call('loadMeetings');
    } catch {
      // a background refresh
    }
  },
  async applyMeetingChange(meeting) {
    await call('refreshMeetingsQuietly', meeting?.id);
  },
  selectMeeting(id) {
    uiState.selectedId = id ?? null;
  },
  openMeeting(id) {
    call('selectMeeting', id);
    call('showPage', 'meetings');
  },
  statusLabel() {
    return '';
  },
  closeMeetingMenu() {},
  isMeetingMenuOpen() {
    return false;
  },
  // The processing banner of the meeting view while the page's own stop runs.
  beginProcessingBanner() {},
  endProcessingBanner() {},
  onMeetingStateChanged() {},
  onTranscriptSegment() {},
  onFinalizationProgress() {},
  onProcessingProgress() {},
  onProcessingOutcome() {},
  // Transcript find and replace.
  isFindOpen() {
    return false;
  },
  closeFind() {},
  openFind() {},
  // Activity screen.
  async loadJobs() {},
  async openActivity() {
    await call('loadJobs');
  },
  // Settings screen.
  openSettings() {
    call('showPage', 'settings');
  },
  async stopSettingsMicCheck() {},
  async stopHomeMicTest() {},
  async showVersionAndUpdate() {
    uiState.appVersion = await shell().app.getVersion();
  },
  // Onboarding screen.
  async checkPermissions() {
    uiState.permissions = await invoke('check_permissions', {});
  },
  openOnboarding() {},
  openAudioPermissions() {},
  // Speech models.
  speechModels() {
    const models = (uiState.models || []).filter((m) => SPEECH_MODEL_IDS.includes(m?.id));
    const current = models.findIndex((m) => m.id === uiState.currentModel);
    if (current > 0) models.unshift(...models.splice(current, 1));
    return models;
  },
  firstSpeechModel() {
    return call('speechModels')[0] || null;
  },
  showModelInfo() {},
  async refreshModels() {
    return false;
  },
  downloadModel() {},
  cancelModelDownload() {},
  // Notes screen: the prompt editor, and the labels of the prompts chosen for meetings.
  openPromptEditor() {},
  chosenPromptLabels() {
    const settings = uiState.settings || {};
    const custom = Array.isArray(settings.meeting_custom_prompts) ? settings.meeting_custom_prompts : [];
    const labels = new Map([['summary_prompt', 'Summary'], ['action_items_prompt', 'Action items']]);
    for (const prompt of custom) {
      if (prompt && typeof prompt.id === 'string') labels.set(prompt.id, String(prompt.name ?? '').trim() || 'Custom prompt');
    }
    const legacy = { refresh_notes: 'summary_prompt', copy_summary: 'summary_prompt', copy_actions: 'action_items_prompt' };
    const chosen = Array.isArray(settings.meeting_quick_actions)
      ? settings.meeting_quick_actions
      : ['summary_prompt', 'action_items_prompt', 'copy_transcript'];
    const ids = [];
    for (const raw of chosen) {
      const id = Object.hasOwn(legacy, raw) ? legacy[raw] : raw;
      if (labels.has(id) && !ids.includes(id)) ids.push(id);
    }
    return ids.map((id) => labels.get(id));
  },
  // Meeting actions.
  openExportDialog() {},
  deleteMeeting() {},
  openRetranscribeDialog() {},
  cancelProcessing() {},
  async renameMeeting(meeting, title) {
    return invoke('rename_meeting', { id: meeting.id, title });
  },
};

const provided = new Map();
export function provide(name, fn) {
  provided.set(name, fn);
}
export function call(name, ...args) {
  const fn = provided.get(name) || defaults[name];
  if (!fn) throw new Error(`No page function named ${name}`);
  return fn(...args);
}

const listeners = new Map();
export function on(name, fn) {
  if (!listeners.has(name)) listeners.set(name, []);
  listeners.get(name).push(fn);
}
export function emit(name, ...args) {
  for (const fn of listeners.get(name) || []) {
    try {
      fn(...args);
    } catch (error) {
      console.error(error);
    }
  }
}
