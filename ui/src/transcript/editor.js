// Correcting one turn: its text and its speaker, in place.
import { errorText, invoke } from '../shell/bridge.js';
import { html, setMarkup } from '../shell/dom.js';
import { uiState } from '../shell/state.js';
import { showToast } from '../shell/toast.js';
import { applySegments } from './apply.js';
import { speakerOf } from './segments.js';
import { drawn, renderTranscript } from './view.js';

export function openSegmentEditor(turn) {
  if (!turn || turn.querySelector('.segment-editor')) return;
  const segment = drawn.segments[Number(turn.dataset.segmentIndex)];
  if (!segment) return;
  const editor = document.createElement('div');
  editor.className = 'segment-editor';
  setMarkup(editor, html`<label class="segment-speaker-field"><span>Speaker name (optional)</span>
<input type="text" class="segment-speaker-input" dir="auto" maxlength="100" placeholder="e.g. Alex" value="${speakerOf(segment) ?? ''}" autocomplete="off" spellcheck="false"></label>
<textarea class="segment-text-input" dir="auto" rows="3" aria-label="Edit transcript segment">${segment.text ?? ''}</textarea>
<div class="segment-editor-foot"><span class="segment-editor-hint">Ctrl + Enter to save</span>
<button type="button" class="button small secondary" data-action="cancel-edit">Cancel</button>
<button type="button" class="button small primary" data-action="save-edit">Save</button></div>`);
  turn.querySelector('.turn-text')?.classList.add('hidden');
  turn.querySelector('.turn-main')?.appendChild(editor);
  turn.classList.add('editing');
  const area = editor.querySelector('textarea');
  area.focus();
  area.setSelectionRange(area.value.length, area.value.length);
}

function closeEditor(turn) {
  turn.querySelector('.segment-editor')?.remove();
  turn.querySelector('.turn-text')?.classList.remove('hidden');
  turn.classList.remove('editing');
}

const setDisabled = (editor, disabled) => {
  for (const control of editor.querySelectorAll('input, textarea, button')) control.disabled = disabled;
};

export function cancelSegmentEdit() {
  const meeting = uiState.meetings.find((m) => m?.id === drawn.meetingId);
  if (meeting) renderTranscript(meeting);
}

export async function saveSegmentEdit(editor) {
  const turn = editor.closest('.speaker-turn');
  const meetingId = drawn.meetingId;
  const segment = drawn.segments[Number(turn?.dataset.segmentIndex)];
  if (!turn || !segment || !meetingId) return;
  const text = editor.querySelector('textarea').value.trim();
  if (!text) {
    showToast('A transcript segment cannot be empty.', 'error');
    return;
  }
  const speaker = editor.querySelector('.segment-speaker-input').value.trim();
  const currentSpeaker = speakerOf(segment) ?? '';
  if (text === segment.text && speaker === currentSpeaker) {
    closeEditor(turn);
    return;
  }
  setDisabled(editor, true);
  const args = { meetingId, startSeconds: segment.start_seconds, originalText: segment.text, newText: text };
  if (speaker !== currentSpeaker) args.speaker = speaker;
  try {
    const segments = await invoke('update_transcript_segment', args);
    applySegments(meetingId, segments);
    showToast('Transcript updated. Review your saved notes if needed.');
  } catch (error) {
    setDisabled(editor, false);
    showToast(`Could not update transcript: ${errorText(error)}`, 'error');
  }
}

export function wireSegmentEditors(body) {
  body.addEventListener('keydown', (event) => {
    const editor = event.target.closest?.('.segment-editor');
    if (!editor) return;
    if (event.key === 'Escape') {
      event.preventDefault();
      event.stopPropagation();
      cancelSegmentEdit();
    } else if (event.key === 'Enter' && (event.ctrlKey || event.metaKey)) {
      event.preventDefault();
      saveSegmentEdit(editor);
    }
  });
}
