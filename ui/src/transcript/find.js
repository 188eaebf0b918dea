// Find and replace in the selected meeting's transcript.
import { errorText, invoke } from '../shell/bridge.js';
import { byId, setHidden, setTextIfChanged } from '../shell/dom.js';
import { uiState } from '../shell/state.js';
import { showToast } from '../shell/toast.js';
import { applySegments } from './apply.js';
import { findMatches, replacedCount } from './segments.js';
import { drawn, refreshTurnTexts, revealTurn } from './view.js';

export const findState = () => uiState.transcriptSearch;

// The matches of the drawn segments, recomputed only when the query or the segments change.
let cache = { segments: null, query: null, matches: [] };
export function matchesFor() {
  const { query } = findState();
  if (cache.segments !== drawn.segments || cache.query !== query) {
    cache = { segments: drawn.segments, query, matches: drawn.timed ? findMatches(drawn.segments, query) : [] };
  }
  return cache.matches;
}

export function currentMatch() {
  const state = findState();
  if (!state.open) return null;
  const matches = matchesFor();
  return matches[state.index] || null;
}

export function drawFindBar() {
  const state = findState();
  setHidden('transcript-search', !state.open);
  setTextIfChanged('transcript-search-label', state.open ? 'Close find' : 'Find & replace');
  byId('toggle-transcript-search-button')?.setAttribute('aria-expanded', state.open ? 'true' : 'false');
  const matches = state.open ? matchesFor() : [];
  if (matches.length && state.index > matches.length - 1) state.index = 0;
  setTextIfChanged('transcript-search-count', matches.length ? `${state.index + 1} of ${matches.length}` : '0 matches');
  for (const id of ['previous-transcript-match', 'next-transcript-match', 'replace-transcript-match', 'replace-all-transcript-matches']) {
    const button = byId(id);
    if (button) button.disabled = matches.length === 0;
  }
}

const markedTurns = (matches) => new Set(matches.map((m) => m.index));

// Redraws the bar and the marks of the turns whose marks change.
function redrawMarks(before) {
  drawFindBar();
  const after = findState().open ? matchesFor() : [];
  const touched = new Set([...markedTurns(before), ...markedTurns(after)]);
  refreshTurnTexts(touched);
}

export const isFindOpen = () => findState().open;

export function setFindOpen(open, { focus = true } = {}) {
  const state = findState();
  if (open && !drawn.timed) return;
  const before = state.open ? matchesFor() : [];
  state.open = open;
  state.meetingId = uiState.selectedId;
  redrawMarks(before);
  if (open && focus) byId('transcript-search-input')?.focus();
}

export function closeFind() {
  setFindOpen(false);
  byId('toggle-transcript-search-button')?.focus();
}

// Closed because the pane has no timed segments to search (the pane is drawn anew anyway).
export function closeFindQuietly() {
  findState().open = false;
}

export function resetFind(meetingId) {
  Object.assign(findState(), { open: false, meetingId, query: '', replacement: '', index: 0 });
  const input = byId('transcript-search-input');
  if (input) input.value = '';
  const replace = byId('transcript-replace-input');
  if (replace) replace.value = '';
}

export function setQuery(query) {
  const before = matchesFor();
  const state = findState();
  state.query = String(query ?? '');
  state.index = 0;
  redrawMarks(before);
}

export function stepMatch(step) {
  const matches = matchesFor();
  if (!matches.length) return;
  const state = findState();
  const previous = matches[state.index];
  state.index = (state.index + step + matches.length) % matches.length;
  drawFindBar();
  const current = matches[state.index];
  refreshTurnTexts(new Set([previous?.index, current.index].filter((i) => i !== undefined)));
  revealTurn(current.index)?.scrollIntoView({ block: 'nearest', behavior: 'smooth' });
}

export async function replaceMatch() {
  const match = currentMatch();
  const meetingId = drawn.meetingId;
  if (!match || !meetingId) return;
  const { query, replacement } = findState();
  const segment = drawn.segments[match.index];
  const text = String(segment.text ?? '');
  const newText = text.slice(0, match.offset) + replacement + text.slice(match.offset + query.length);
  try {
    const segments = await invoke('update_transcript_segment', {
      meetingId, startSeconds: segment.start_seconds, originalText: text, newText,
    });
    applySegments(meetingId, segments);
    showToast('Transcript match replaced.');
  } catch (error) {
    showToast(`Could not update transcript: ${errorText(error)}`, 'error');
  }
}

export async function replaceAllMatches() {
  const meetingId = drawn.meetingId;
  const { query, replacement } = findState();
  if (!query || !meetingId) return;
  const shown = drawn.segments;
  try {
    const segments = await invoke('replace_all_transcript_text', { meetingId, search: query, replacement });
    const count = replacedCount(shown, Array.isArray(segments) ? segments : [], query, replacement);
    findState().index = 0;
    applySegments(meetingId, segments);
    showToast(`Replaced ${count} transcript ${count === 1 ? 'match' : 'matches'}.`);
  } catch (error) {
    showToast(`Could not update transcript: ${errorText(error)}`, 'error');
  }
}

// Ctrl+F: on the meetings page, with a selected meeting that has timed segments.
export function openFindFromShortcut(showTranscriptTab) {
  if (uiState.page !== 'meetings' || !uiState.selectedId || !drawn.timed || drawn.meetingId !== uiState.selectedId) return;
  showTranscriptTab();
  setFindOpen(true);
}

export function wireFind() {
  byId('toggle-transcript-search-button')?.addEventListener('click', () => setFindOpen(!findState().open));
  byId('close-transcript-search-button')?.addEventListener('click', closeFind);
  const input = byId('transcript-search-input');
  const replace = byId('transcript-replace-input');
  input?.addEventListener('input', () => setQuery(input.value));
  replace?.addEventListener('input', () => {
    findState().replacement = replace.value;
  });
  for (const field of [input, replace]) {
    field?.addEventListener('keydown', (event) => {
      if (event.key === 'Enter') {
        event.preventDefault();
        stepMatch(1);
      } else if (event.key === 'Escape') {
        event.preventDefault();
        closeFind();
      }
    });
  }
  byId('next-transcript-match')?.addEventListener('click', () => stepMatch(1));
  byId('previous-transcript-match')?.addEventListener('click', () => stepMatch(-1));
  byId('replace-transcript-match')?.addEventListener('click', () => replaceMatch());
  byId('replace-all-transcript-matches')?.addEventListener('click', () => replaceAllMatches());
}
