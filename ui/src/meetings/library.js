// The meeting library: filter chips, search, day groups, status badges and the list itself.
import { byId, html, setMarkup, setText } from '../shell/dom.js';
import { formatDuration, formatMeetingDate, parseTime } from '../shell/format.js';
import { emit } from '../shell/hooks.js';
import { uiState } from '../shell/state.js';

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

// The lower-cased text a search looks in, kept per meeting record (the list answer replaces
// the records, so a cached text never outlives its meeting).
const searchTexts = new WeakMap();
function searchText(meeting) {
  let text = searchTexts.get(meeting);
  if (text === undefined) {
    const notes = meeting.local_notes && typeof meeting.local_notes === 'object' ? Object.values(meeting.local_notes) : [];
    text = [meeting.title, meeting.transcript, meeting.summary, ...notes]
      .map((part) => (typeof part === 'string' ? part : ''))
      .join(' ')
      .toLowerCase();
    searchTexts.set(meeting, text);
  }
  return text;
}

export function visibleMeetings() {
  const query = String(uiState.query ?? '').trim().toLowerCase();
  const filter = uiState.meetingFilter;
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
  const shown = visibleMeetings();
  if (!shown.length) {
    listGeneration += 1;
    const filtered = String(uiState.query ?? '').trim() !== '' || uiState.meetingFilter !== 'all';
    setMarkup(list, html`<p class="meeting-list-empty">${filtered ? 'No meetings match.' : 'Your recorded meetings will collect here.'}</p>`);
    return;
  }
  // The first rows are drawn at once; a long library follows in chunks between frames, so that
  // a keystroke in the search field is answered before thousands of rows are built.
  const generation = ++listGeneration;
  const now = new Date();
  let group = null;
  let at = 0;
  const rows = (count) => {
    const parts = [];
    for (const end = Math.min(shown.length, at + count); at < end; at += 1) {
      const meeting = shown[at];
      const next = dayGroup(meeting.started_at, now);
      if (next !== group) {
        group = next;
        parts.push(html`<p class="meeting-group">${group}</p>`);
      }
      parts.push(meetingItem(meeting, meeting.id === uiState.selectedId));
    }
    return html`${parts}`;
  };
  setMarkup(list, rows(FIRST_ROWS));
  const more = () => {
    if (generation !== listGeneration || at >= shown.length) return;
    list.insertAdjacentHTML('beforeend', rows(LATER_ROWS).toString());
    setTimeout(more, 0);
  };
  if (at < shown.length) setTimeout(more, 0);
}
const FIRST_ROWS = 120;
const LATER_ROWS = 400;
let listGeneration = 0;

export function setMeetingFilter(filter) {
  uiState.meetingFilter = FILTERS.includes(filter) ? filter : 'all';
  renderMeetingList();
}

export function setMeetingQuery(text) {
  uiState.query = String(text ?? '');
  renderMeetingList();
}
