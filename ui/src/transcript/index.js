// The transcript pane of the meeting stage: turns, find and replace, segment editing, the
// speaker roster with voice samples, highlights and playing from any turn.
import { byId } from '../shell/dom.js';
import { emit, provide, registerScreen } from '../shell/hooks.js';
import { uiState } from '../shell/state.js';
import { openSegmentEditor, saveSegmentEdit, cancelSegmentEdit, wireSegmentEditors } from './editor.js';
import { closeFind, isFindOpen, openFindFromShortcut, resetFind, wireFind } from './find.js';
import { stopSpeakerSample, wireRoster } from './roster.js';
import { drawn, playFrom, syncPlayingSegment } from './view.js';

export { appendLiveSegment, renderHighlights, renderTranscript } from './view.js';
export { applySegments } from './apply.js';
export { stopSpeakerSample } from './roster.js';

// Every change of selection: no sample plays, find and replace starts closed and empty.
export function resetTranscriptView(meetingId) {
  stopSpeakerSample();
  resetFind(meetingId);
}

function showTranscriptTab() {
  if (uiState.activeMeetingTab === 'transcript') return;
  uiState.activeMeetingTab = 'transcript';
  emit('meetingView');
}

provide('isFindOpen', isFindOpen);
provide('closeFind', closeFind);
provide('openFind', () => openFindFromShortcut(showTranscriptTab));
provide('stopSpeakerSample', () => stopSpeakerSample());

registerScreen({
  name: 'transcript',
  wire() {
    wireFind();
    wireRoster();
    const body = byId('transcript-body');
    if (body) {
      body.addEventListener('click', (event) => {
        const action = event.target.closest('[data-action]');
        const turn = event.target.closest('.speaker-turn');
        if (!action || !turn) return;
        if (action.dataset.action === 'play') {
          const segment = drawn.segments[Number(turn.dataset.segmentIndex)];
          if (segment) playFrom(segment.start_seconds);
        } else if (action.dataset.action === 'edit') openSegmentEditor(turn);
        else if (action.dataset.action === 'cancel-edit') cancelSegmentEdit();
        else if (action.dataset.action === 'save-edit') saveSegmentEdit(action.closest('.segment-editor'));
      });
      wireSegmentEditors(body);
    }
    byId('highlights-list')?.addEventListener('click', (event) => {
      const chip = event.target.closest('button.highlight-chip');
      if (chip) playFrom(Number(chip.dataset.time));
    });
    const audio = byId('meeting-audio');
    // "seeking" too: the mark follows a seek at once, however long the player takes to finish it.
    for (const name of ['timeupdate', 'seeking', 'seeked', 'ended']) audio?.addEventListener(name, syncPlayingSegment);
  },
});
