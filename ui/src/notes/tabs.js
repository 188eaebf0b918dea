// The meeting stage's tabs: Transcript, Notes, Action items and one per custom prompt. The tab
// bar shows only the tabs that have something to show; the note pane follows the active tab.
import { byId, html, setHidden, setMarkupIfChanged, setText } from '../shell/dom.js';
import { call } from '../shell/hooks.js';
import { uiState } from '../shell/state.js';
import { customPrompts, customAction, isBlank } from './actions.js';
import { renderNotes, renderSummaryPane } from './notes_pane.js';

const CUSTOM_PREFIX = 'note:';

// The note under an action id, as stored (not trimmed).
export const noteOf = (meeting, actionId) => {
  const notes = meeting?.local_notes;
  const value = notes && typeof notes === 'object' ? notes[actionId] : undefined;
  return typeof value === 'string' ? value : '';
};

// The Notes tab's text: the saved summary note, else the key sentences picked on the device.
export function summaryText(meeting) {
  const saved = noteOf(meeting, 'summary_prompt');
  if (!isBlank(saved)) return saved;
  return typeof meeting?.summary === 'string' ? meeting.summary : '';
}

export function actionOfTab(tab) {
  if (tab === 'summary') return 'summary_prompt';
  if (tab === 'action_items') return 'action_items_prompt';
  if (typeof tab === 'string' && tab.startsWith(CUSTOM_PREFIX)) return tab.slice(CUSTOM_PREFIX.length);
  return null;
}

function candidateTabs() {
  return [
    { id: 'transcript', label: 'Transcript', action: null },
    { id: 'summary', label: 'Notes', action: 'summary_prompt' },
    { id: 'action_items', label: 'Action items', action: 'action_items_prompt' },
    ...customPrompts().map(customAction).map((a) => ({ id: `${CUSTOM_PREFIX}${a.id}`, label: a.label, action: a.id })),
  ];
}

export function availableTabs(meeting) {
  const all = candidateTabs();
  const live = uiState.recording && uiState.activeMeeting?.id === meeting?.id;
  if (!meeting || live || meeting.status === 'recording' || meeting.status === 'processing') return all.slice(0, 1);
  return all.filter((tab) => tab.id === 'transcript' || tab.id === 'summary' || !isBlank(noteOf(meeting, tab.action)));
}

export function renderMeetingTabs(meeting) {
  if (!meeting) return;
  const tabs = availableTabs(meeting);
  if (!tabs.some((tab) => tab.id === uiState.activeMeetingTab)) uiState.activeMeetingTab = 'transcript';
  const active = uiState.activeMeetingTab;
  const bar = byId('meeting-tabs');
  const showBar = tabs.length >= 2;
  setHidden(bar, !showBar);
  setHidden('transcript-heading', showBar);
  const empty = isBlank(summaryText(meeting));
  setMarkupIfChanged(bar, showBar ? tabs.map((tab) => {
    const selected = tab.id === active;
    const controls = tab.id === 'transcript' ? 'transcript-panel' : 'notes-panel';
    return html`<button type="button" role="tab" class="meeting-tab${selected ? ' active' : ''}" data-tab="${tab.id}" aria-selected="${selected ? 'true' : 'false'}" tabindex="${selected ? 0 : -1}" aria-controls="${controls}"><span class="tab-label">${tab.label}</span>${tab.id === 'summary' && empty ? html`<span class="tab-badge">· Empty</span>` : ''}</button>`;
  }) : []);
  const onTranscript = active === 'transcript';
  setHidden('transcript-panel', !onTranscript);
  setHidden('notes-panel', onTranscript);
  setHidden('summary-pane', active !== 'summary');
  if (active === 'summary') renderSummaryPane(meeting);
  renderNotes(meeting);
}

function redraw() {
  const meeting = call('selectedMeeting');
  if (meeting) renderMeetingTabs(meeting);
}

export function activateTab(tab, { focus = false } = {}) {
  uiState.activeMeetingTab = tab;
  redraw();
  if (focus) byId('meeting-tabs')?.querySelector('[role="tab"].active')?.focus();
}

export function wireTabs() {
  const bar = byId('meeting-tabs');
  bar?.addEventListener('click', (event) => {
    const tab = event.target.closest('[role="tab"]');
    if (tab) activateTab(tab.dataset.tab);
  });
  bar?.addEventListener('keydown', (event) => {
    if (event.key !== 'ArrowLeft' && event.key !== 'ArrowRight') return;
    const tabs = Array.from(bar.querySelectorAll('[role="tab"]'));
    if (tabs.length < 2) return;
    event.preventDefault();
    const at = Math.max(0, tabs.findIndex((t) => t.dataset.tab === uiState.activeMeetingTab));
    const next = (at + (event.key === 'ArrowRight' ? 1 : -1) + tabs.length) % tabs.length;
    activateTab(tabs[next].dataset.tab, { focus: true });
  });
  setText('notes-save-state', '');
}
