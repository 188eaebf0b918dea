// The note pane: the Notes tab with its view and editor, and the note of an Action items or
// custom tab with its own editor. Notes are shown as simple Markdown.
import { errorText, invoke, shell } from '../shell/bridge.js';
import { byId, html, setHidden, setMarkup, setText } from '../shell/dom.js';
import { call } from '../shell/hooks.js';
import { uiState } from '../shell/state.js';
import { showToast } from '../shell/toast.js';
import { isBlank, noteName } from './actions.js';
import { renderMarkdown } from './markdown.js';
import { actionOfTab, noteOf, summaryText } from './tabs.js';

export const PASTE_HINT = 'Press Ctrl+V to paste your AI\'s answer, then save.';

const selected = () => call('selectedMeeting');

// The Notes tab. The editor's text area is written only when the editor opens, so redraws never
// touch what the user is typing.
export function renderSummaryPane(meeting) {
  const text = summaryText(meeting);
  const hasText = !isBlank(text);
  const editing = uiState.editingSummary === meeting.id;
  const view = byId('notes-view');
  setHidden(view, editing);
  setHidden('notes-editor', !editing);
  if (view && !editing) {
    view.classList.toggle('is-empty', !hasText);
    if (hasText) view.innerHTML = renderMarkdown(text);
    else setMarkup(view, html`<p><strong>No notes yet.</strong> Write your notes here, or copy a prompt above into the AI you already use and paste its answer back.</p>`);
  }
  setText('edit-notes-label', hasText ? 'Edit' : 'Add notes');
  setHidden('edit-notes-button', editing);
  setHidden('copy-notes-button', !hasText || editing);
  setHidden('notes-origin', !hasText || editing);
  setText('notes-origin', isBlank(noteOf(meeting, 'summary_prompt'))
    ? 'Key sentences picked from the transcript on this device. Edit them or replace them with your own notes.'
    : 'Your saved notes. Check names, numbers and tasks against the transcript.');
}

function redraw() {
  const meeting = selected();
  if (meeting) call('renderMeetingTabs', meeting);
}

function openSummaryEditor(meeting, content) {
  uiState.editingSummary = meeting.id;
  const input = byId('notes-editor-input');
  if (input) input.value = content;
  redraw();
}

export function editSummary() {
  const meeting = selected();
  if (!meeting) return;
  openSummaryEditor(meeting, summaryText(meeting));
  byId('notes-editor-input')?.focus();
}

// "Paste answer": the Notes editor, ready for the assistant's answer below what is there.
export function pasteAnswer() {
  const meeting = selected();
  if (!meeting) return;
  uiState.activeMeetingTab = 'summary';
  if (uiState.editingSummary !== meeting.id) {
    const text = summaryText(meeting).trim();
    openSummaryEditor(meeting, text ? `${text}\n\n` : '');
  } else {
    redraw();
  }
  const input = byId('notes-editor-input');
  if (input) {
    input.focus();
    input.setSelectionRange(input.value.length, input.value.length);
  }
  setText('notes-save-state', PASTE_HINT);
}

function closeSummaryEditor() {
  uiState.editingSummary = null;
  setText('notes-save-state', '');
  redraw();
}

export async function saveSummary() {
  const id = uiState.editingSummary ?? uiState.selectedId;
  if (id === null || id === undefined) return;
  const text = byId('notes-editor-input')?.value ?? '';
  try {
    await invoke('save_meeting_summary', { id, text });
  } catch (error) {
    showToast(`Could not save summary: ${errorText(error)}`, 'error');
    return;
  }
  closeSummaryEditor();
  try {
    await call('refreshMeetings', id);
  } catch (error) {
    showToast(errorText(error), 'error');
  }
  showToast('Notes saved.');
}

export async function copySummary() {
  const meeting = selected();
  if (!meeting) return;
  try {
    await shell().clipboard.writeText(summaryText(meeting).trim());
    showToast('Summary copied.');
  } catch (error) {
    showToast(`Could not copy the summary: ${errorText(error)}`, 'error');
  }
}

// The note of an Action items or custom tab.
export function renderNotes(meeting) {
  const area = byId('note-area');
  if (!area) return;
  const actionId = actionOfTab(uiState.activeMeetingTab);
  if (!meeting || !actionId || actionId === 'summary_prompt') {
    setHidden(area, true);
    setMarkup(area, []);
    return;
  }
  const editor = uiState.editingNote;
  const editing = editor && editor.meetingId === meeting.id && editor.actionId === actionId;
  const input = area.querySelector('textarea');
  if (editing && input && document.activeElement === input) {
    editor.draft = input.value;
    return;
  }
  const text = noteOf(meeting, actionId).trim();
  if (!text) {
    setHidden(area, true);
    setMarkup(area, []);
    return;
  }
  const name = noteName(actionId);
  setHidden(area, false);
  if (editing) {
    setMarkup(area, html`<div class="note-editor">
<h3 class="notes-editor-title">Edit ${name.toLowerCase()}</h3>
<textarea class="notes-textarea" dir="auto" rows="10" aria-label="Edit ${name}" data-note-input>${editor.draft ?? text}</textarea>
<div class="notes-editor-foot"><button type="button" class="button small secondary" data-note-action="cancel">Cancel</button><button type="button" class="button small primary" data-note-action="save">Save note</button></div>
</div>`);
    return;
  }
  setMarkup(area, html`<header class="notes-head"><h2 class="notes-title">${name}</h2><div class="notes-actions"><button type="button" class="button small secondary" data-note-action="edit"><svg class="i"><use href="#i-pencil"/></svg><span>Edit</span></button><button type="button" class="button small secondary" data-note-action="copy"><svg class="i"><use href="#i-copy"/></svg><span>Copy</span></button></div></header><div class="notes-view markdown" data-note-view></div>`);
  area.querySelector('[data-note-view]').innerHTML = renderMarkdown(text);
}

function currentNoteAction() {
  return actionOfTab(uiState.activeMeetingTab);
}

function editNote() {
  const meeting = selected();
  const actionId = currentNoteAction();
  if (!meeting || !actionId) return;
  uiState.editingNote = { meetingId: meeting.id, actionId, draft: null };
  redraw();
  byId('note-area')?.querySelector('textarea')?.focus();
}

function cancelNote() {
  uiState.editingNote = null;
  redraw();
}

async function saveNote() {
  const editor = uiState.editingNote;
  const input = byId('note-area')?.querySelector('textarea');
  const text = (input?.value ?? '').trim();
  if (!text) {
    showToast('A note cannot be empty.', 'error');
    return;
  }
  const id = editor?.meetingId ?? uiState.selectedId;
  const actionId = editor?.actionId ?? currentNoteAction();
  if (id === null || id === undefined || !actionId) return;
  try {
    await invoke('save_meeting_note', { id, actionId, text });
  } catch (error) {
    showToast(`Could not save the note: ${errorText(error)}`, 'error');
    return;
  }
  uiState.editingNote = null;
  try {
    await call('refreshMeetings', id);
  } catch (error) {
    showToast(errorText(error), 'error');
  }
  redraw();
  showToast('Note saved.');
}

async function copyNote() {
  const meeting = selected();
  const actionId = currentNoteAction();
  if (!meeting || !actionId) return;
  try {
    await shell().clipboard.writeText(noteOf(meeting, actionId));
    showToast('Note copied.');
  } catch (error) {
    showToast(`Could not copy the note: ${errorText(error)}`, 'error');
  }
}

export function wireNotesPane() {
  byId('edit-notes-button')?.addEventListener('click', editSummary);
  byId('copy-notes-button')?.addEventListener('click', copySummary);
  byId('cancel-notes-button')?.addEventListener('click', closeSummaryEditor);
  byId('save-notes-button')?.addEventListener('click', saveSummary);
  byId('notes-editor-input')?.addEventListener('input', () => setText('notes-save-state', 'Unsaved'));
  const area = byId('note-area');
  area?.addEventListener('click', (event) => {
    const button = event.target.closest('[data-note-action]');
    if (!button) return;
    const action = button.dataset.noteAction;
    if (action === 'edit') editNote();
    else if (action === 'copy') copyNote();
    else if (action === 'cancel') cancelNote();
    else if (action === 'save') saveNote();
  });
  area?.addEventListener('input', (event) => {
    if (event.target.matches('[data-note-input]') && uiState.editingNote) uiState.editingNote.draft = event.target.value;
  });
}
