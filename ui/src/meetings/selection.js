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

// Meeting events that came while a list was on its way: the answer may have been read before
// them, so they are put into it once it lands.
const listsInFlight = new Set();
// Whether the page holds a whole list answer (the last list did not fail).
let listed = false;

// Two records of one meeting hold the same values (records are plain JSON values).
function sameValue(a, b) {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  const keys = Object.keys(a);
  if (keys.length !== Object.keys(b).length) return false;
  return keys.every((key) => Object.prototype.hasOwnProperty.call(b, key) && sameValue(a[key], b[key]));
}

// Compares a new list answer with the records the page holds, record by record as the parts of
// a large answer arrive (comparing a whole large library at once would hold up the page). The
// page's own record is kept for every meeting that did not change, so what is worked out per
// record (search texts, day groups, drawn rows) stays.
function answerComparison(held) {
  let byIdHeld = null;
  const kept = [];
  const keep = (meeting) => {
    if (!byIdHeld) {
      byIdHeld = new Map();
      for (const record of held) if (record?.id !== undefined) byIdHeld.set(record.id, record);
    }
    const old = meeting?.id !== undefined ? byIdHeld.get(meeting.id) : undefined;
    return old !== undefined && sameValue(old, meeting) ? old : meeting;
  };
  return {
    add(items) {
      for (const meeting of items) kept.push(keep(meeting));
    },
    // The answer with the kept records; `held` itself when nothing changed at all.
    finish(answer) {
      const compared = kept.length === answer.length && kept.every((record, i) => record === answer[i] || record?.id === answer[i]?.id);
      const list = compared ? kept : answer.map(keep);
      return list.length === held.length && list.every((record, i) => record === held[i]) ? held : list;
    },
  };
}

async function listMeetings() {
  // Before the first list, the newest meetings (the answer's first part) are shown on the home
  // page while the rest of a large library arrives.
  let early = uiState.meetings.length === 0;
  let shownEarly = false;
  const comparison = answerComparison(uiState.meetings);
  const onItems = (items) => {
    comparison.add(items);
    if (!early || !items.length) return;
    early = false;
    shownEarly = true;
    emit('recentMeetings', items);
  };
  const later = [];
  listsInFlight.add(later);
  let meetings;
  try {
    meetings = await invoke('list_meetings', {}, { onItems });
  } catch (error) {
    listed = false;
    // The list broke off: the home page shows no meetings the page does not hold.
    if (shownEarly) emit('recentMeetings', uiState.meetings);
    throw error;
  } finally {
    listsInFlight.delete(later);
  }
  let list = Array.isArray(meetings) ? comparison.finish(meetings) : [];
  for (const meeting of later) list = withMeeting(list, meeting);
  uiState.meetings = list;
  listed = true;
}

// The list with `meeting` in its place: replacing the record of the same id, or put among the
// others by its start, newest first (the order the backend lists them in).
function withMeeting(list, meeting) {
  const started = String(meeting.started_at ?? '');
  const at = list.findIndex((m) => m?.id === meeting.id);
  if (at >= 0 && sameValue(list[at], meeting)) return list;
  if (at >= 0 && String(list[at].started_at ?? '') === started) {
    const next = list.slice();
    next[at] = meeting;
    return next;
  }
  const rest = at >= 0 ? list.filter((_, i) => i !== at) : list;
  let place = rest.findIndex((m) => String(m?.started_at ?? '') < started);
  if (place < 0) place = rest.length;
  return [...rest.slice(0, place), meeting, ...rest.slice(place)];
}

const inList = (id) => uiState.meetings.some((m) => m?.id === id);
const listedRecord = (id) => uiState.meetings.find((m) => m?.id === id);

// Reloads the list (selecting `id` when given and listed), then the selected meeting's segments.
// A failed list load propagates to the caller.
export async function refreshMeetings(id) {
  await listMeetings();
  if (id !== undefined && id !== null && inList(id)) selectMeeting(id);
  else if (uiState.selectedId !== null && !inList(uiState.selectedId)) selectMeeting(uiState.meetings[0]?.id ?? null);
  await loadSegments(uiState.selectedId);
  renderLibrary();
}

// After a quiet list: a vanished selection moves to the first meeting; the list is drawn, and
// the stage too unless `leaveStage` says its meeting is not concerned (and it did not vanish).
async function drawQuietList(leaveStage) {
  const vanished = uiState.selectedId !== null && !inList(uiState.selectedId);
  if (vanished) selectMeeting(uiState.meetings[0]?.id ?? null);
  renderMeetingList();
  if (!vanished && leaveStage) return;
  await loadSegments(uiState.selectedId);
  renderLibrary();
}

// The variant used by events: the stage is left alone when the change concerns another meeting.
export async function refreshMeetingsQuietly(id) {
  await listMeetings();
  await drawQuietList(id !== undefined && id !== null && id !== uiState.selectedId);
}

// After meeting events the library is listed again, once for a burst of them and a moment
// later, for whatever changed without an event of its own; only what differs from the page's
// records is drawn again.
const RELIST_DELAY_MS = 1000;
let relistTimer = null;
let relisting = Promise.resolve();

async function relistChanged() {
  const held = uiState.meetings;
  const selected = uiState.selectedId === null ? undefined : listedRecord(uiState.selectedId);
  await listMeetings();
  if (uiState.meetings === held) return;
  await drawQuietList(uiState.selectedId === null || listedRecord(uiState.selectedId) === selected);
}

function relistSoon() {
  clearTimeout(relistTimer);
  relistTimer = setTimeout(() => {
    relistTimer = null;
    relisting = relisting.then(relistChanged).catch(() => {});
  }, RELIST_DELAY_MS);
}

// A meeting event: its payload is the whole meeting as stored, so it takes that meeting's place
// in the list at once and only its row (and the stage, when it is the meeting shown) is drawn
// again; the list that follows finds anything else that changed.
export async function applyMeetingChange(meeting) {
  for (const later of listsInFlight) later.push(meeting);
  if (!listed) {
    // No whole list yet: the one on its way takes the change in; else the list is loaded now.
    if (!listsInFlight.size) await refreshMeetingsQuietly(meeting.id);
    return;
  }
  relistSoon();
  const held = uiState.meetings;
  uiState.meetings = withMeeting(held, meeting);
  if (uiState.meetings === held) return;
  renderMeetingList();
  if (meeting.id !== uiState.selectedId) return;
  await loadSegments(meeting.id);
  renderLibrary();
}
