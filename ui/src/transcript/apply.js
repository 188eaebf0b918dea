// Every transcript change answers the meeting's full segment list; the page stores it and draws
// again (it never edits segments itself).
import { emit } from '../shell/hooks.js';
import { uiState } from '../shell/state.js';
import { transcriptText } from './segments.js';
import { renderTranscript } from './view.js';

export function applySegments(meetingId, segments) {
  const list = Array.isArray(segments) ? segments : [];
  const at = uiState.meetings.findIndex((m) => m?.id === meetingId);
  // A new record, so that anything cached per record (the library search text) follows.
  if (at !== -1) uiState.meetings[at] = { ...uiState.meetings[at], transcript: transcriptText(list) };
  uiState.transcriptSegments.set(meetingId, list);
  emit('meetingList');
  if (uiState.selectedId === meetingId && at !== -1) renderTranscript(uiState.meetings[at]);
}
