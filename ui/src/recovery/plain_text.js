// The transcript as plain text, for the clipboard: each cached segment with text as
// "speaker: text" (or the text alone), separated by empty lines; else the stored transcript.
import { uiState } from '../shell/state.js';

export function transcriptPlainText(meeting) {
  if (!meeting) return '';
  const segments = uiState.transcriptSegments.get(meeting.id) || [];
  const parts = [];
  for (const segment of segments) {
    const text = String(segment?.text ?? '').trim();
    if (!text) continue;
    const speaker = typeof segment.speaker === 'string' && segment.speaker.trim() ? segment.speaker : null;
    parts.push(speaker ? `${speaker}: ${text}` : text);
  }
  const joined = parts.join('\n\n');
  return joined || String(meeting.transcript ?? '').trim();
}
