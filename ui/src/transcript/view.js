// Drawing the transcript pane: timed turns, paragraphs of a plain transcript, the empty state,
// provisional segments while processing, the highlights row and the playing mark.
import { convertFileSrc, errorText } from '../shell/bridge.js';
import { byId, html, setHidden, setMarkup, setMarkupIfChanged } from '../shell/dom.js';
import { formatDuration } from '../shell/format.js';
import { uiState } from '../shell/state.js';
import { showToast } from '../shell/toast.js';
import { closeFindQuietly, currentMatch, drawFindBar, findState, matchesFor } from './find.js';
import { renderSpeakerRoster, stopSpeakerSample } from './roster.js';
import { placeHighlights, speakerOf, speakerSlots, transcriptParagraphs } from './segments.js';

export const FIND_SHORTCUT = 'Ctrl+F';

const isLive = (meeting) => uiState.recording && uiState.activeMeeting?.id === meeting?.id;
export const segmentsOf = (meetingId) => uiState.transcriptSegments.get(meetingId) || [];

// What the pane shows now, for find and the playing mark.
export const drawn = { meetingId: null, segments: [], timed: false, playing: -1 };

// A long transcript is drawn in slices: the first turns at once (a first screen and more), the
// rest a slice per frame, so that opening a meeting keeps the window drawing. The first `count`
// children of the body are turns 0 … count − 1, each drawn from the markup kept beside it; a
// provisional segment is appended after them, and later slices go in before it.
const FIRST_TURNS = 40;
const SLICE_TURNS = 60;
const turns = { body: null, meetingId: null, count: 0, markups: [], slots: new Map(), flags: new Map(), frame: null };
const template = document.createElement('template');

// The segment text with every occurrence of the query in a mark; the pieces are escaped.
export function markedText(text, query, currentOffset) {
  const raw = String(text ?? '');
  if (!query) return html`${raw}`;
  const parts = [];
  let from = 0;
  for (let at = raw.indexOf(query); at !== -1; at = raw.indexOf(query, at + query.length)) {
    parts.push(html`${raw.slice(from, at)}`);
    parts.push(at === currentOffset ? html`<mark class="current">${query}</mark>` : html`<mark>${query}</mark>`);
    from = at + query.length;
  }
  parts.push(html`${raw.slice(from)}`);
  return html`${parts}`;
}

function turnMarkup(segment, index, slots, flags, query, current) {
  const speaker = speakerOf(segment);
  const slot = speaker === null ? 0 : slots.get(speaker) ?? 0;
  const time = formatDuration(segment.start_seconds);
  const marks = flags.get(index) || [];
  const isCurrent = current && current.index === index;
  const classes = `speaker-turn${isCurrent ? ' speaker-turn-match' : ''}${marks.length ? ' speaker-turn-flagged' : ''}`;
  return html`<div class="${classes}" data-segment-index="${index}" data-speaker="${speaker ?? ''}" style="--speaker-color: var(--speaker-${slot})">
<div class="turn-side"><button type="button" class="turn-time mono" data-action="play" aria-label="Play from ${time}">${time}</button>${marks.map((t) => html`<span class="turn-flag mono" title="Highlighted moment">✦ ${formatDuration(t)}</span>`)}</div>
<div class="turn-main">${speaker === null ? '' : html`<span class="turn-speaker" dir="auto">${speaker}</span>`}<p class="turn-text" dir="auto">${markedText(segment.text, query, isCurrent ? current.offset : -1)}</p></div>
<button type="button" class="turn-edit link-button" data-action="edit" aria-label="Edit text at ${time}">Edit</button>
</div>`;
}

// A turn's markup with the find marks of this moment.
function markupOfTurn(index) {
  const query = findState().open ? findState().query : '';
  return turnMarkup(drawn.segments[index], index, turns.slots, turns.flags, query, currentMatch()).text;
}

function stopSlices() {
  if (turns.frame !== null) cancelAnimationFrame(turns.frame);
  turns.frame = null;
}

// The pane shows something other than turns (or nothing yet).
function forgetTurns(body, meetingId) {
  stopSlices();
  Object.assign(turns, { body, meetingId, count: 0, markups: [] });
}

// Draws the turns after those drawn, up to (not including) `end`.
function appendTurns(end) {
  const last = Math.min(end, drawn.segments.length);
  const from = turns.count;
  if (!turns.body || last <= from) return;
  const markups = [];
  for (let i = from; i < last; i += 1) markups.push(markupOfTurn(i));
  template.innerHTML = markups.join('');
  turns.body.insertBefore(template.content, turns.body.children[from] ?? null);
  for (const markup of markups) turns.markups.push(markup);
  turns.count = last;
  if (drawn.playing >= from && drawn.playing < last) turnElement(drawn.playing)?.classList.add('is-playing');
}

function drawLaterSlices() {
  if (turns.frame !== null || turns.count >= drawn.segments.length) return;
  const body = turns.body;
  turns.frame = requestAnimationFrame(() => {
    turns.frame = null;
    if (turns.body !== body) return;
    appendTurns(turns.count + SLICE_TURNS);
    drawLaterSlices();
  });
}

// Draws the turns of the meeting's segments. Turns already drawn for this meeting whose markup
// is unchanged stay as they are (with the scroll position and the focus inside them); an open
// editor stays only with `keepEditors` (a redraw of the stage, not of the transcript itself).
function drawTurns(body, meeting, keepEditors) {
  const segments = drawn.segments;
  turns.slots = speakerSlots(segments);
  turns.flags = placeHighlights(meeting.highlights, segments);
  body.querySelector('.is-playing')?.classList.remove('is-playing');
  const reuse = turns.body === body && turns.meetingId === meeting.id && turns.count > 0;
  if (!reuse) {
    forgetTurns(body, meeting.id);
    body.textContent = '';
    appendTurns(FIRST_TURNS);
    return;
  }
  // Provisional segments are shown until this drawing.
  while (body.children.length > turns.count) body.lastElementChild.remove();
  while (turns.count > segments.length) {
    body.lastElementChild.remove();
    turns.count -= 1;
  }
  turns.markups.length = turns.count;
  for (let i = 0; i < turns.count; i += 1) {
    const markup = markupOfTurn(i);
    const element = body.children[i];
    if (markup === turns.markups[i] && (keepEditors || !element.classList.contains('editing'))) continue;
    template.innerHTML = markup;
    element.replaceWith(template.content);
    turns.markups[i] = markup;
  }
}

function emptyStateLine(meeting) {
  if (isLive(meeting)) return 'Recording both sides. The transcript will begin after you stop.';
  if (meeting.status === 'recorded') return 'Your audio is saved. Choose Retranscribe when you are ready.';
  if (meeting.status === 'processing') return 'The transcript is being prepared from both audio tracks.';
  return 'The transcript will appear here after the meeting.';
}

export function renderTranscript(meeting, { keepEditors = false } = {}) {
  const body = byId('transcript-body');
  if (!body || !meeting) return;
  const live = isLive(meeting);
  const segments = live ? [] : segmentsOf(meeting.id);
  const timed = segments.length > 0;
  pendingTurns.clear();
  drawn.meetingId = meeting.id;
  drawn.segments = segments;
  drawn.timed = timed;
  if (!timed) closeFindQuietly();
  const toggle = byId('toggle-transcript-search-button');
  if (toggle) {
    toggle.disabled = !timed;
    toggle.title = timed ? FIND_SHORTCUT : 'Available once the transcript has timed segments.';
  }
  renderSpeakerRoster(meeting, segments);
  drawFindBar();
  const blank = String(meeting.transcript ?? '').trim() === '';
  if (blank) {
    forgetTurns(body, meeting.id);
    setMarkup(body, html`<div class="transcript-empty"><p>${emptyStateLine(meeting)}</p><p class="transcript-empty-note">Both audio tracks are kept separately, so you can retranscribe later.</p></div>`);
  } else if (timed) {
    drawTurns(body, meeting, keepEditors);
  } else {
    forgetTurns(body, meeting.id);
    setMarkup(body, transcriptParagraphs(meeting.transcript).map((p) => html`<p class="transcript-paragraph" dir="auto">${p}</p>`));
  }
  drawn.playing = -1;
  syncPlayingSegment();
  if (timed && !blank) drawLaterSlices();
}

// Rewrites the marked text of the given turns (after the query or the current match changed).
// The turns in view are rewritten at once, the others in chunks between frames; every rewrite
// uses the find state of its moment, so a turn still waiting when the query changes again just
// waits for the newer marks.
const pendingTurns = new Set();
let pendingTimer = null;
const LATER_TURNS = 300;

function rewriteTurn(index, query, current) {
  const turn = turnElement(index);
  if (!turn) return;
  const isCurrent = Boolean(current) && current.index === index;
  turn.classList.toggle('speaker-turn-match', isCurrent);
  const text = turn.querySelector('.turn-text');
  if (text) setMarkup(text, markedText(drawn.segments[index]?.text, query, isCurrent ? current.offset : -1));
  turns.markups[index] = turnMarkup(drawn.segments[index], index, turns.slots, turns.flags, query, current).text;
}

function rewriteTurns(indices) {
  if (!drawn.timed) return;
  const query = findState().open ? findState().query : '';
  const current = currentMatch();
  for (const index of indices) {
    pendingTurns.delete(index);
    rewriteTurn(index, query, current);
  }
}

// The first and last turn index inside the scrolling stage (a few turns either side).
function turnsInView() {
  const body = byId('transcript-body');
  const scroller = body?.closest('.stage-area');
  const count = turns.body === body ? turns.count : 0;
  if (!body || !scroller || !count) return [0, -1];
  const view = scroller.getBoundingClientRect();
  const top = (i) => body.children[i]?.getBoundingClientRect().top ?? Infinity;
  let lo = 0;
  let hi = count - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (top(mid) <= view.top) lo = mid;
    else hi = mid - 1;
  }
  let last = lo;
  while (last < count - 1 && top(last + 1) < view.bottom) last += 1;
  return [Math.max(0, lo - 5), Math.min(count - 1, last + 5)];
}

function drainPendingTurns() {
  pendingTimer = null;
  rewriteTurns(Array.from(pendingTurns).slice(0, LATER_TURNS));
  if (pendingTurns.size) pendingTimer = setTimeout(drainPendingTurns, 0);
}

export function refreshTurnTexts(indices) {
  if (!drawn.timed) return;
  for (const index of indices) if (index !== undefined && index !== null) pendingTurns.add(index);
  const [first, last] = turnsInView();
  const current = currentMatch();
  rewriteTurns(Array.from(pendingTurns).filter((i) => (i >= first && i <= last) || (current && i === current.index)));
  if (pendingTurns.size && pendingTimer === null) pendingTimer = setTimeout(drainPendingTurns, 0);
}

// The drawn turn of a segment (null while its slice is still to come).
export function turnElement(index) {
  if (!(index >= 0 && index < turns.count)) return null;
  const turn = turns.body?.children[index];
  return turn && turn.dataset.segmentIndex === String(index) ? turn : null;
}

// The turn of a segment, drawing the slices up to it first.
export function revealTurn(index) {
  if (drawn.timed && index >= turns.count && index < drawn.segments.length) appendTurns(index + 1);
  return turnElement(index);
}

// A segment that arrives while the meeting is processed, shown until the next full drawing.
export function appendLiveSegment(segment) {
  const body = byId('transcript-body');
  if (!body) return;
  body.querySelector('.transcript-empty')?.remove();
  const speaker = speakerOf(segment);
  const wrapper = document.createElement('div');
  setMarkup(wrapper, speaker === null
    ? html`<p class="transcript-live-segment" dir="auto">${segment.text ?? ''}</p>`
    : html`<div class="speaker-turn transcript-live-segment"><div class="turn-side"><span class="turn-time mono">${formatDuration(segment.start_seconds)}</span></div><div class="turn-main"><span class="turn-speaker" dir="auto">${speaker}</span><p class="turn-text" dir="auto">${segment.text ?? ''}</p></div></div>`);
  body.appendChild(wrapper.firstElementChild);
}

// The highlights row below the player.
export function renderHighlights(meeting) {
  const times = Array.isArray(meeting?.highlights) ? meeting.highlights.filter((t) => Number.isFinite(Number(t))) : [];
  setHidden('highlights-row', times.length === 0);
  const list = byId('highlights-list');
  if (!list) return;
  const playable = typeof meeting?.mixed_audio_path === 'string' && meeting.mixed_audio_path !== ''
    && meeting.status !== 'processing' && !uiState.recording;
  setMarkupIfChanged(list, times.map((t) => {
    const time = formatDuration(t);
    return playable
      ? html`<button type="button" class="highlight-chip mono" data-time="${Number(t)}" aria-label="Play highlight at ${time}">✦ ${time}</button>`
      : html`<span class="highlight-chip mono">✦ ${time}</span>`;
  }));
}

// Plays the stage player from a time (a turn's time button or a highlight chip).
export async function playFrom(seconds) {
  const audio = byId('meeting-audio');
  if (!audio || !audio.getAttribute('src')) return;
  stopSpeakerSample();
  try {
    audio.currentTime = Math.max(0, Number(seconds) || 0);
    await audio.play();
  } catch (error) {
    showToast(`Could not play the recording: ${errorText(error)}`, 'error');
  }
}

// Moves the class "is-playing" to the turn under the player's position.
export function syncPlayingSegment() {
  const audio = byId('meeting-audio');
  let index = -1;
  if (audio && audio.getAttribute('src') && drawn.timed && (!audio.paused || audio.currentTime > 0)) {
    const position = audio.currentTime;
    for (let i = 0; i < drawn.segments.length; i += 1) {
      if (Number(drawn.segments[i].start_seconds) > position) break;
      index = i;
    }
  }
  if (index === drawn.playing) return;
  turnElement(drawn.playing)?.classList.remove('is-playing');
  turnElement(index)?.classList.add('is-playing');
  drawn.playing = index;
}

export const assetUrl = (path) => convertFileSrc(path);
