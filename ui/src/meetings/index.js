// The meetings page: the library on the left, the selected meeting's stage on the right.
// Other screens draw into the stage through these notifications:
//   meetingStage(meeting, { live })  after the transcript: prompt bar, tabs and notes
//   recordingCheck(meeting | null)   the recording-check card
//   recoveryBanner(meeting)          the recovery banner
//   meetingSelectionChanged(id)      per-meeting view state is being reset
// and these provided names answer the stage's action buttons: openExportDialog,
// deleteMeeting, openRetranscribeDialog, openPromptEditor, cancelProcessing.
import { byId } from '../shell/dom.js';
import { goHome } from '../shell/navigation.js';
import { call, on, provide, registerScreen } from '../shell/hooks.js';
import { uiState } from '../shell/state.js';
import { isMeetingProcessing, renderMeetingList, setMeetingFilter, setMeetingQuery, statusLabel } from './library.js';
import { closeMeetingMenu, isMeetingMenuOpen, wireMeetingMenu } from './menu.js';
import { onFinalizationProgress, onMeetingStateChanged, onProcessingOutcome, onProcessingProgress, onTranscriptSegment } from './progress.js';
import { applyMeetingChange, openMeeting, openMeetingsPage, refreshMeetings, refreshMeetingsQuietly, selectedMeeting, selectMeeting } from './selection.js';
import { renderMeetingView, setProcessingText, showAudioFiles, stepPlaybackSpeed } from './stage.js';

export { isMeetingProcessing, selectedMeeting };

provide('loadMeetings', () => refreshMeetings());
provide('refreshLibrary', ({ select } = {}) => refreshMeetings(select ?? undefined));
provide('refreshMeetings', (id) => refreshMeetings(id));
provide('refreshMeetingsQuietly', (id) => refreshMeetingsQuietly(id));
provide('applyMeetingChange', applyMeetingChange);
provide('selectMeeting', selectMeeting);
provide('selectedMeeting', selectedMeeting);
provide('openMeeting', openMeeting);
provide('openMeetingsPage', openMeetingsPage);
provide('statusLabel', statusLabel);
provide('isMeetingProcessing', isMeetingProcessing);
provide('closeMeetingMenu', () => closeMeetingMenu());
provide('isMeetingMenuOpen', isMeetingMenuOpen);
provide('renderMeetingList', renderMeetingList);
provide('renderMeetingView', renderMeetingView);
provide('beginProcessingBanner', () => {
  setProcessingText('Preparing this meeting…');
  const bar = byId('processing-progress-bar');
  if (bar) bar.style.width = '0%';
});
provide('endProcessingBanner', () => {});
provide('onMeetingStateChanged', onMeetingStateChanged);
provide('onTranscriptSegment', onTranscriptSegment);
provide('onFinalizationProgress', onFinalizationProgress);
provide('onProcessingProgress', onProcessingProgress);
provide('onProcessingOutcome', onProcessingOutcome);

on('meetingView', () => {
  renderMeetingList();
  renderMeetingView();
});
on('meetingList', renderMeetingList);

registerScreen({
  name: 'meetings',
  wire() {
    for (const filter of ['all', 'notes', 'highlights']) {
      byId(`filter-${filter}`)?.addEventListener('click', () => setMeetingFilter(filter));
    }
    const search = byId('meeting-search');
    search?.addEventListener('input', () => setMeetingQuery(search.value));
    byId('meeting-list')?.addEventListener('click', (event) => {
      const item = event.target.closest('.meeting-item');
      if (item) openMeeting(item.dataset.meetingId);
    });
    byId('nav-meetings')?.addEventListener('click', () => openMeetingsPage());
    byId('view-all-meetings-button')?.addEventListener('click', () => openMeetingsPage());
    for (const id of ['meetings-new-button', 'meetings-empty-new-button']) {
      byId(id)?.addEventListener('click', () => goHome());
    }
    byId('playback-speed-button')?.addEventListener('click', stepPlaybackSpeed);
    byId('show-audio-files-button')?.addEventListener('click', () => showAudioFiles());
    byId('export-meeting-button')?.addEventListener('click', () => call('openExportDialog'));
    byId('delete-meeting-button')?.addEventListener('click', () => call('deleteMeeting'));
    byId('retranscribe-meeting-button')?.addEventListener('click', () => call('openRetranscribeDialog'));
    byId('edit-prompts-button')?.addEventListener('click', () => call('openPromptEditor'));
    byId('cancel-processing-button')?.addEventListener('click', () => call('cancelProcessing'));
    wireMeetingMenu();
    renderMeetingList();
    renderMeetingView();
  },
});
