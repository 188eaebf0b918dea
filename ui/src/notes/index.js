// Notes, prompts and the hand-off to the user's own assistant: the prompt bar, the stage's tabs,
// the note views and editors, and the prompt editor dialog.
import { byId, setText } from '../shell/dom.js';
import { call, on, provide, registerScreen } from '../shell/hooks.js';
import { pasteAnswer, wireNotesPane } from './notes_pane.js';
import { copyPromptWithTranscript, renderPromptSheet, wirePromptBar } from './prompt_bar.js';
import { openPromptEditor, promptsSummary, wirePromptEditor } from './prompt_editor.js';
import { renderMeetingTabs, wireTabs } from './tabs.js';

export { renderMarkdown } from './markdown.js';
export { copyPromptWithTranscript };

provide('renderMeetingTabs', renderMeetingTabs);
provide('renderPromptSheet', renderPromptSheet);
provide('openPromptEditor', openPromptEditor);
provide('promptsSummary', promptsSummary);

// A draft of another meeting is gone (its editor closes with the selection), and so is its state.
on('meetingSelectionChanged', () => setText('notes-save-state', ''));
on('meetingStage', (meeting) => {
  renderPromptSheet(meeting);
  renderMeetingTabs(meeting);
});

registerScreen({
  name: 'notes',
  wire() {
    wireTabs();
    wireNotesPane();
    wirePromptBar();
    wirePromptEditor();
    byId('paste-answer-button')?.addEventListener('click', pasteAnswer);
    byId('prompt-sheet-edit-button')?.addEventListener('click', () => call('openPromptEditor'));
  },
});
