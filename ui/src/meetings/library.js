// The meeting library: filter chips, search, day groups, status badges and the list itself.
import { byId, html, setMarkup, setText } from '../shell/dom.js';
import { formatDuration, formatMeetingDate, parseTime } from '../shell/format.js';
import { emit } from '../shell/hooks.js';
import { uiState } from '../shell/state.js';
import { createListWindow } from './list_window.js';

const FILTERS = ['all', 'notes', 'highlights'];

// A meeting counts as processing when the backend says so or the page's own run is for it.
export function isMeetingProcessing(meeting) {
  if (!meeting) return false;
  return meeting.status === 'processing' || (uiState.processing && uiState.processingMeetingId === meeting.id);
}

export function hasNotes(meeting) {
  const notes = meeting?.local_notes;
  if (!notes || typeof notes !== 'object') return false;
  return Object.values(notes).some((text) => typeof text === 'string' && text.trim() !== '');
}

const hasHighlights = (meeting) => Array.isArray(meeting?.highlights) && meeting.highlights.length > 0;

// The lower-cased text a search looks in, kept per meeting id with the texts it was made from:
// every list answer brings new records, and lower-casing a large library's transcripts again
// at each meeting event would hold up the page.
const searchTexts = new Map();
function searchText(meeting) {
  const notes = meeting.local_notes && typeof meeting.local_notes === 'object' ? Object.values(meeting.local_notes) : [];
  const parts = [meeting.title, meeting.transcript, meeting.summary, ...notes].map((part) => (typeof part === 'string' ? part : ''));
  const kept = searchTexts.get(meeting.id);
  if (kept && kept.parts.length === parts.length && kept.parts.every((part, i) => part === parts[i])) return kept.text;
  const text = parts.join(' ').toLowerCase();
  searchTexts.set(meeting.id, { parts, text });
  return text;
}

export function visibleMeetings() {
  const query = String(uiState.query ?? '').trim().toLowerCase();
  const filter = uiState.meetingFilter;
  // Texts of meetings no longer listed are let go now and then.
  if (searchTexts.size > 2 * uiState.meetings.length + 64) searchTexts.clear();
  return uiState.meetings.filter((meeting) => {
    if (!meeting) return false;
    if (filter === 'notes' && !hasNotes(meeting)) return false;
    if (filter === 'highlights' && !hasHighlights(meeting)) return false;
    return !query || searchText(meeting).includes(query);
  });
}

// "Today", "Yesterday", "This week", "This month" or "Earlier", by local calendar days.
export function dayGroup(time, now = new Date()) {
  const ms = parseTime(time);
  if (ms === null) return 'Earlier';
  const start = new Date(ms);
  const startDay = new Date(start.getFullYear(), start.getMonth(), start.getDate()).getTime();
  const today = new Date(now.getFullYear(), now.getMonth(), now.getDate()).getTime();
  const days = Math.round((today - startDay) / 86400000);
  if (days <= 0) return 'Today';
  if (days === 1) return 'Yesterday';
  if (days <= 6) return 'This week';
  if (days <= 30) return 'This month';
  return 'Earlier';
}

function transcriptionJobStatus(meetingId) {
  const job = (uiState.jobs || []).find((j) => j?.meeting_id === meetingId && j?.kind === 'transcription')
    || (uiState.jobs || []).find((j) => j?.id === `${meetingId}:transcription`);
  return job?.status ?? null;
}

// { label, tone } of a meeting's badge, or null when it has none (a ready meeting).
export function statusBadge(meeting) {
  if (!meeting) return null;
  if (meeting.status === 'recording') return { label: 'Recording', tone: 'tone-live' };
  if (isMeetingProcessing(meeting)) {
    if (transcriptionJobStatus(meeting.id) === 'queued') return { label: 'Queued', tone: 'tone-muted' };
    const progress = uiState.jobProgress.get(meeting.id);
    if (progress) return { label: `Transcribing ${Math.trunc(Number(progress.percent) || 0)}%`, tone: 'tone-accent' };
    return { label: 'Transcribing', tone: 'tone-accent' };
  }
  if (meeting.status === 'recorded' || meeting.status === 'interrupted') return { label: 'Needs attention', tone: 'tone-warm' };
  return null;
}

// The badge as markup (also used by the home page's recent list), or '' without one.
export function statusLabel(meeting) {
  const badge = statusBadge(meeting);
  return badge ? html`<span class="status-badge ${badge.tone}">${badge.label}</span>` : '';
}

function meetingItem(meeting, selected) {
  const meta = `${formatMeetingDate(meeting.started_at, true)} · ${meeting.status === 'recording' ? 'live' : formatDuration(meeting.duration_seconds)}`;
  const notes = hasNotes(meeting)
    ? html`<span class="notes-mark" title="Has notes"><svg class="i" aria-hidden="true"><use href="#i-notes"/></svg><span class="visually-hidden">Has notes</span></span>`
    : '';
  return html`<button type="button" class="meeting-item${selected ? ' active' : ''}"${selected ? html` aria-current="true"` : ''} data-meeting-id="${meeting.id}">
<span class="meeting-item-title" dir="auto">${meeting.title ?? ''}</span>
<span class="meeting-item-foot"><span class="meeting-item-meta">${meta}</span>${notes}${statusLabel(meeting)}</span>
</button>`;
}

// One row of the list: the day label when the meeting starts a new group, then its button. The
// list holds only the rows near the view, so each row tells its place in the whole list.
function meetingRow(meeting, index, total, label) {
  const group = label === null ? '' : html`<p class="meeting-group${index === 0 ? ' meeting-group-first' : ''}">${label}</p>`;
  return html`<div class="meeting-row" role="listitem" aria-setsize="${total}" aria-posinset="${index + 1}">${group}${meetingItem(meeting, meeting.id === uiState.selectedId)}</div>`.toString();
}

// A meeting's day group, kept per record for the calendar day it was worked out on.
const dayGroups = new WeakMap();
function dayGroupOf(meeting, now, today) {
  const kept = dayGroups.get(meeting);
  if (kept && kept.today === today && kept.time === meeting.started_at) return kept.group;
  const group = dayGroup(meeting.started_at, now);
  dayGroups.set(meeting, { today, time: meeting.started_at, group });
  return group;
}

let listWindow = null;
let windowList = null;
function listWindowFor(list) {
  if (windowList !== list) {
    listWindow = createListWindow(list);
    windowList = list;
    wireListKeys(list);
  }
  return listWindow;
}

// The list keeps the focus while a focused row scrolls out of the drawn part (it is not a tab
// stop of its own), and the arrow keys, Home and End move between rows, also to rows not drawn.
function wireListKeys(list) {
  list.tabIndex = -1;
  list.addEventListener('keydown', (event) => {
    const moves = { ArrowDown: 1, ArrowUp: -1, Home: -Infinity, End: Infinity };
    if (!(event.key in moves) || event.altKey || event.ctrlKey || event.metaKey || event.shiftKey) return;
    const row = event.target.closest?.('.meeting-row');
    // With the list itself focused the arrows scroll it, as they do in any scrolling box.
    if (!row && (event.target !== list || Math.abs(moves[event.key]) === 1)) return;
    const count = listWindow?.length ?? 0;
    if (!count) return;
    const at = row ? Number(row.getAttribute('aria-posinset')) - 1 : -1;
    const step = moves[event.key];
    const index = step === -Infinity ? 0 : step === Infinity ? count - 1 : Math.min(count - 1, Math.max(0, at + step));
    event.preventDefault();
    listWindow.reveal(index)?.querySelector('.meeting-item')?.focus();
  });
}

export function renderMeetingList() {
  const total = String(uiState.meetings.length);
  setText('meeting-count', total);
  setText('meetings-list-count', total);
  for (const filter of FILTERS) {
    const chip = byId(`filter-${filter}`);
    if (!chip) continue;
    const active = uiState.meetingFilter === filter;
    chip.classList.toggle('active', active);
    chip.setAttribute('aria-pressed', active ? 'true' : 'false');
  }
  // The home page's recent list follows every redraw of the library.
  emit('meetingListRendered');
  const list = byId('meeting-list');
  if (!list) return;
  const rowsWindow = listWindowFor(list);
  const shown = visibleMeetings();
  if (!shown.length) {
    rowsWindow.clear();
    list.removeAttribute('role');
    const filtered = String(uiState.query ?? '').trim() !== '' || uiState.meetingFilter !== 'all';
    setMarkup(list, html`<p class="meeting-list-empty">${filtered ? 'No meetings match.' : 'Your recorded meetings will collect here.'}</p>`);
    return;
  }
  list.setAttribute('role', 'list');
  const now = new Date();
  const today = new Date(now.getFullYear(), now.getMonth(), now.getDate()).getTime();
  let group = null;
  const rows = shown.map((meeting) => {
    const next = dayGroupOf(meeting, now, today);
    const label = next !== group ? next : null;
    group = next;
    return { key: String(meeting.id), label };
  });
  // A row's markup is made when it is drawn (most rows of a long list never are).
  rowsWindow.setRows(rows, (index) => meetingRow(shown[index], index, shown.length, rows[index].label));
}

export function setMeetingFilter(filter) {
  uiState.meetingFilter = FILTERS.includes(filter) ? filter : 'all';
  renderMeetingList();
}

export function setMeetingQuery(text) {
  uiState.query = String(text ?? '');
  renderMeetingList();
}
