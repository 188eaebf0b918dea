// The home page and the recording flow.
import { byId } from '../shell/dom.js';
import { on, provide, registerScreen } from '../shell/hooks.js';
import { renderHomeModelName, renderRecentMeetings, renderRecordButton, renderSetupCard, renderSilentMode, wireHomePage } from './home_page.js';
import { importAudio, wireImport } from './import.js';
import { fillMeters } from './meters.js';
import { refreshMicrophones, stopHomeMicTest, wireMicrophones } from './microphones.js';
import { markMoment, startLevelPolling, startRecording, stopRecording, wireRecording } from './recording.js';
import { registerShortcuts, renderShortcutTexts, toggleRecordingFromShortcut } from './shortcuts.js';

provide('startRecording', startRecording);
provide('stopRecording', stopRecording);
provide('markMoment', markMoment);
provide('importAudio', importAudio);
provide('refreshMicrophones', refreshMicrophones);
provide('registerShortcuts', registerShortcuts);
provide('toggleRecordingFromShortcut', toggleRecordingFromShortcut);
provide('startLevelPolling', startLevelPolling);
provide('stopHomeMicTest', stopHomeMicTest);

on('fillMeters', fillMeters);
on('meetingListRendered', () => renderRecentMeetings());
on('recentMeetings', (newest) => renderRecentMeetings(newest));
on('meetingView', renderRecordButton);
on('recordButton', renderRecordButton);
on('modelState', renderRecordButton);
on('modelState', renderSetupCard);
on('modelState', renderHomeModelName);
on('setupCard', renderSetupCard);
on('silentMode', renderSilentMode);
on('settingsLoaded', renderShortcutTexts);
on('windowBlur', () => stopHomeMicTest());
on('documentHidden', () => stopHomeMicTest());
on('windowFocus', () => refreshMicrophones({ reportFailure: false }).catch(() => {}));

registerScreen({
  name: 'home',
  wire() {
    wireHomePage();
    wireMicrophones();
    wireRecording();
    wireImport();
    byId('empty-start-button')?.addEventListener('click', () => startRecording());
    byId('sidebar-record-button')?.addEventListener('click', () => startRecording());
    renderShortcutTexts();
    renderRecordButton();
    renderSetupCard();
    renderRecentMeetings();
  },
});
