// Which meeting is on the stage, opening it and reloading the library.
import { invoke } from '../shell/bridge.js';
import { byId, setText } from '../shell/dom.js';
import { call, emit } from '../shell/hooks.js';
import { uiState } from '../shell/state.js';
import { resetTranscriptView } from '../transcript/index.js';
import { closeMeetingMenu } from './menu.js';
import { renderMeetingList } from './library.js';
import { renderMeetingView } from './stage.js';

// The recording in progress is newer than its list entry.
export function selectedMeeting() {
  const id = uiState.selectedId;
  if (id === null || id === undefined) return null;
  if (uiState.recording && uiState.activeMeeting?.id === id) return uiState.activeMeeting;
  return uiState.meetings.find((m) => m?.id === id) || null;
}

export const isLiveMeeting = (meeting) => Boolean(meeting) && uiState.recording && uiState.activeMeeting?.id === meeting.id;

function resetMeetingView(id) {
  resetTranscriptView(id);
  uiState.activeMeetingTab = 'transcript';
  uiState.editingSummary = null;
  uiState.editingNote = null;
  setText('processing-copy', 'Preparing this meeting…');
  const bar = byId('processing-progress-bar');
  if (bar) bar.style.width = '0%';
  const cancel = byId('cancel-processing-button');
  if (cancel) cancel.disabled = false;
  closeMeetingMenu();
  emit('meetingSelectionChanged', id);
}

export function selectMeeting(id) {
  const next = id ?? null;
  if (next === uiState.selectedId) return;
  resetMeetingView(next);
  uiState.selectedId = next;
}

// Re-renders everything that follows the library: the list, the stage, the sidebar and the
// home page (every listener of `meetingView`).
export function renderLibrary() {
  emit('meetingView');
}

async function loadSegments(id) {
  if (id === null || id === undefined) return;
  try {
    const segments = await invoke('get_meeting_transcript_segments', { id });
    uiState.transcriptSegments.set(id, Array.isArray(segments) ? segments : []);
  } catch {
    uiState.transcriptSegments.delete(id);
  }
}

export async function openMeeting(id) {
  if (uiState.recording && uiState.activeMeeting?.id === id) {
    selectMeeting(id);
    call('showPage', 'recording');
    renderLibrary();
    return;
  }
  selectMeeting(id);
  call('showPage', 'meetings');
  await loadSegments(id);
  renderLibrary();
}

export async function openMeetingsPage() {
  const selected = selectedMeeting();
  if (!selected || selected.status === 'recording') {
    const first = uiState.meetings.find((m) => m && m.status !== 'recording');
    if (first) {
      await openMeeting(first.id);
      return;
    }
  }
  call('showPage', 'meetings');
  renderMeetingView();
}

const inList = (id) => uiState.meetings.some((m) => m?.id === id);

async function listMeetings() {
  // Before the first list, the newest meetings (the answer's first part) are shown on the home
  // page while the rest of a large library arrives.
  let early = uiState.meetings.length === 0;
  let shownEarly = false;
  const onItems = (items) => {
    if (!early || !items.length) return;
    early = false;
    shownEarly = true;
    emit('recentMeetings', items);
  };
  let meetings;
  try {
    meetings = await invoke('list_meetings', {}, { onItems });
  } catch (error) {
    // The list broke off: the home page shows no meetings the page does not hold.
    if (shownEarly) emit('recentMeetings', uiState.meetings);
    throw error;
  }
  uiState.meetings = Array.isArray(meetings) ? meetings : [];
}

// Reloads the list (selecting `id` when given and listed), then the selected meeting's segments.
// A failed list load propagates to the caller.
export async function refreshMeetings(id) {
  await listMeetings();
  if (id !== undefined && id !== null && inList(id)) selectMeeting(id);
  else if (uiState.selectedId !== null && !inList(uiState.selectedId)) selectMeeting(uiState.meetings[0]?.id ?? null);
  await loadSegments(uiState.selectedId);
  renderLibrary();
}

// The variant used by events: the stage is left alone when the change concerns another meeting.
export async function refreshMeetingsQuietly(id) {
  await listMeetings();
  const vanished = uiState.selectedId !== null && !inList(uiState.selectedId);
  if (vanished) selectMeeting(uiState.meetings[0]?.id ?? null);
  renderMeetingList();
  if (!vanished && id !== undefined && id !== null && id !== uiState.selectedId) return;
  await loadSegments(uiState.selectedId);
  renderLibrary();
}
