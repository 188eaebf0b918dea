// The banners and actions of the selected meeting: the recovery banner and retry, cancelling a
// run, the recording-check card, and rename, delete, export, copy and retranscribe.
import { on, provide, registerScreen } from '../shell/hooks.js';
import {
  copyTranscript, deleteMeeting, openExportDialog, openRetranscribeDialog, renameMeeting, renderCopyTranscript, wireActions,
} from './actions.js';
import { showRecordingCheck, wireRecordingCheck } from './check.js';
import {
  cancelProcessing, renderRecoveryBanner, renderRetranscribeAvailability, retryProcessing, wireRetry,
} from './retry.js';

export { transcriptPlainText } from './plain_text.js';

provide('retryProcessing', retryProcessing);
provide('cancelProcessing', cancelProcessing);
provide('renameMeeting', renameMeeting);
provide('deleteMeeting', deleteMeeting);
provide('openExportDialog', openExportDialog);
provide('openRetranscribeDialog', openRetranscribeDialog);
provide('copyTranscript', copyTranscript);
provide('showRecordingCheck', showRecordingCheck);

on('recordingCheck', showRecordingCheck);
on('recoveryBanner', renderRecoveryBanner);
on('meetingStage', renderCopyTranscript);
on('modelState', renderRetranscribeAvailability);

registerScreen({
  name: 'recovery',
  wire() {
    wireRetry();
    wireRecordingCheck();
    wireActions();
  },
});
