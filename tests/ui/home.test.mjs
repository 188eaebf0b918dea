// The home page and the recording flow.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, closeBrowser, meeting, model, settings, health } from './harness.mjs';

after(closeBrowser);

const CONSENT_OFF = { 'quorvane-recording-consent-reminder-v1': 'dismissed' };
const live = (overrides = {}) => meeting({
  id: '0b7d5c1e-2f3a-4c5b-8d6e-7f8091a2b3c4', title: 'Meeting · Wednesday, 09:30 AM', status: 'recording',
  started_at: '2026-03-04T09:30:00+00:00', ended_at: null, duration_seconds: 0, ...overrides,
});
const page = (ui) => ui.evaluate(() => document.body.dataset.page);
const levels = (mic, system, micHealth = health(), systemHealth = health()) => ({
  microphone: mic, system_audio: system, microphone_health: micHealth, system_health: systemHealth,
});

async function startFromHome(ui) {
  await ui.click('#empty-start-button');
  await ui.page.waitForFunction(() => document.body.dataset.page === 'recording');
}

test('the consent reminder guards the first start: Cancel stays idle, permission with the box ticked records and is remembered', async () => {
  const ui = await openPage({ answers: { start_meeting_recording: { value: live() } } });
  await ui.click('#empty-start-button');
  assert.equal(await ui.evaluate(() => document.getElementById('recording-consent-dialog').open), true);
  assert.equal(await ui.text('#home-record-button-label'), 'Starting recording…');
  assert.equal(await ui.text('#start-recording-reason'),
    'Allow audio access if your computer asks. Recording begins when the devices are ready.');
  assert.deepEqual(await ui.screenshots('consent-dialog'), []);
  await ui.click('#recording-consent-dialog button[value="cancel"]');
  // The dialog's close event comes in a task of its own, after the click has returned.
  await ui.page.waitForFunction(() => document.getElementById('home-record-button-label').textContent === 'Start recording');
  await ui.settle();
  assert.deepEqual(await ui.calls('start_meeting_recording'), []);
  assert.equal(await ui.evaluate(() => document.getElementById('empty-start-button').disabled), false);

  await ui.click('#empty-start-button');
  await ui.click('#recording-consent-dismiss');
  await ui.click('#recording-consent-accept');
  await ui.page.waitForFunction(() => document.body.dataset.page === 'recording');
  assert.deepEqual((await ui.calls('start_meeting_recording')).map((c) => c.args),
    [{ title: 'Meeting · Wednesday, 09:30 AM', microphoneName: null }]);
  assert.equal(await ui.storage('quorvane-recording-consent-reminder-v1'), 'dismissed');
  assert.equal(await ui.visible('#sidebar-recording-button'), false); // hidden on the recording page itself
  assert.equal(await ui.hasClass('#sidebar-record-button', 'hidden'), true);
  assert.equal(await ui.evaluate(() => document.body.classList.contains('meeting-recording')), true);
  await ui.close();
});

test('any number of start requests while the reminder shows open one dialog and start once', async () => {
  const ui = await openPage({ answers: { start_meeting_recording: { value: live() } } });
  await ui.click('#empty-start-button');
  await ui.pressShortcut('CmdOrCtrl+Alt+R');
  await ui.emit('direct-record-requested', null);
  await ui.click('#recording-consent-accept');
  await ui.page.waitForFunction(() => document.body.dataset.page === 'recording');
  await ui.settle();
  assert.equal((await ui.calls('start_meeting_recording')).length, 1);
  await ui.close();
});

test('the record shortcut with the reminder on brings the window forward and shows the dialog; Cancel leaves the page idle', async () => {
  const ui = await openPage();
  await ui.pressShortcut('CmdOrCtrl+Alt+R');
  await ui.page.waitForFunction(() => document.getElementById('recording-consent-dialog').open);
  assert.deepEqual((await ui.shellCalls()).filter((c) => c.name.startsWith('window.')).map((c) => c.name),
    ['window.show', 'window.unminimize', 'window.setFocus']);
  await ui.page.keyboard.press('Escape');
  await ui.settle();
  assert.deepEqual(await ui.calls('start_meeting_recording'), []);
  assert.equal(await page(ui), 'home');
  await ui.close();
});

test('a refused start shows the backend sentence and leaves the page idle and usable', async () => {
  const refusal = 'Could not open the microphone: no input device <hw:0>';
  const ui = await openPage({ storage: CONSENT_OFF, answers: { start_meeting_recording: { error: refusal } } });
  await ui.click('#empty-start-button');
  await ui.page.waitForFunction(() => document.getElementById('toast-error-message').textContent !== '');
  assert.equal((await ui.toast()).error, refusal);
  assert.equal(await page(ui), 'home');
  assert.equal(await ui.evaluate(() => document.getElementById('empty-start-button').disabled), false);
  assert.equal(await ui.text('#home-record-button-label'), 'Start recording');
  await ui.answer('start_meeting_recording', { value: live() });
  await startFromHome(ui);
  await ui.close();
});

test('recording console: clock, meters, level words and health texts follow the polls', async () => {
  const ui = await openPage({
    storage: CONSENT_OFF,
    answers: { start_meeting_recording: { value: live() }, get_meeting_audio_levels: { value: levels(0.0316, 0.5) } },
  });
  await startFromHome(ui);
  assert.equal(await ui.text('#recording-eyebrow'), 'Recording · Today, 09:30 AM');
  assert.equal(await ui.evaluate(() => document.getElementById('recording-title').value), 'Meeting · Wednesday, 09:30 AM');
  await ui.clock.runFor(65000);
  assert.equal(await ui.text('#recording-timer'), '00:01:05');
  assert.equal(await ui.text('#sidebar-recording-timer'), '00:01:05');
  assert.equal(await ui.text('#microphone-level-word'), 'clear');
  assert.equal(await ui.text('#system-level-word'), 'strong');
  assert.equal(await ui.text('#microphone-signal-text'), 'Sound detected');
  assert.equal(await ui.text('#system-file-status'), 'Written to file: 0:05');
  assert.equal(await ui.text('#recording-health-summary'),
    'Both tracks are saved on this device as you record. Parakeet prepares the transcript after Stop.');
  assert.equal(await ui.hasClass('#microphone-rail', 'rail-ok'), true);
  assert.equal(await ui.visible('#recording-alert'), false);
  const bars = await ui.evaluate(() => Array.from(document.querySelectorAll('#system-meter span')).map((b) => Number((/scaleY\(([\d.]+)\)/.exec(b.style.transform) || [0, 0])[1]) * 100));
  assert.equal(bars.length, 22);
  assert.ok(bars.some((h) => h > 10), `bars ${bars}`);
  assert.equal(await ui.evaluate(() => document.querySelectorAll('#home-mic-meter span').length), 26);
  assert.deepEqual(await ui.screenshots('recording-console'), []);

  // The recorder stops answering: after 4 s the console says so; the next answer replaces it.
  await ui.answer('get_meeting_audio_levels', { error: 'busy' });
  await ui.clock.runFor(4300);
  assert.equal(await ui.text('#recording-health-summary'), 'Recording status unavailable. Checking the recorder…');
  assert.equal(await ui.text('#recording-health-warning'), 'Audio-file updates cannot be confirmed. Check the recorder before continuing.');
  assert.equal(await ui.visible('#recording-alert'), true);
  assert.deepEqual(await ui.screenshots('recording-console-alert'), []);
  await ui.answer('get_meeting_audio_levels', { value: levels(0.0316, 0.5) });
  await ui.clock.runFor(300);
  assert.equal(await ui.visible('#recording-alert'), false);
  await ui.close();
});

test('a lost capture is said for each track, in the console and in one toast, in either order', async () => {
  const systemText = 'System audio capture stopped — the playback device changed or was disconnected. The rest of this meeting records your microphone only.';
  const bothText = 'Microphone and system audio capture both stopped — the sound server or the audio devices went away. Nothing more of this meeting is being recorded. Stop the recording, then check your audio devices.';
  const micText = 'Microphone capture stopped — the input device changed or was disconnected. The rest of this meeting records meeting audio only.';
  const lost = health({ capture_failed: true });
  for (const [order, steps] of [
    ['system audio first', [
      [{ event: true, mic: health(), system: lost }, 'Recording your microphone only', systemText],
      [{ mic: lost, system: lost }, 'Both audio sources stopped', bothText]]],
    ['microphone first', [
      [{ mic: lost, system: health() }, 'Recording meeting audio only', micText],
      [{ event: true, mic: lost, system: lost }, 'Both audio sources stopped', bothText]]],
  ]) {
    const ui = await openPage({
      storage: CONSENT_OFF,
      answers: { start_meeting_recording: { value: live() }, get_meeting_audio_levels: { value: levels(0.0316, 0.5) } },
    });
    await startFromHome(ui);
    await ui.clock.runFor(500);
    assert.equal(await ui.text('#console-state'), 'Recording both sides', order);
    for (const [step, state, toast] of steps) {
      await ui.answer('get_meeting_audio_levels', { value: levels(0.0316, 0.5, step.mic, step.system) });
      if (step.event) {
        await ui.emit('system-audio-lost', { message: systemText, detail: 'Connection terminated' });
      }
      await ui.clock.runFor(500);
      assert.equal(await ui.text('#console-state'), state, order);
      assert.equal((await ui.toast()).error, toast, order);
    }
    await ui.close();
  }
});

test('no microphone sound for 12 s: one error toast, one notification and the rail warning', async () => {
  const silent = health({ signal_age_seconds: null });
  const ui = await openPage({
    storage: CONSENT_OFF, focused: false,
    answers: { start_meeting_recording: { value: live() }, get_meeting_audio_levels: { value: levels(0, 0.2, silent) } },
  });
  await startFromHome(ui);
  await ui.clock.runFor(11000);
  assert.equal((await ui.toast()).error, '');
  await ui.clock.runFor(2000);
  assert.equal((await ui.toast()).error, 'No microphone signal. Check the input device; system audio may still be recording.');
  assert.equal(await ui.text('#recording-health-warning'), 'No microphone sound detected. Check the selected input and mute switch.');
  assert.equal(await ui.hasClass('#microphone-rail', 'rail-error'), true);
  await ui.clock.runFor(30000);
  const sent = (await ui.shellCalls('notification.send')).map((c) => c.args[0]);
  assert.deepEqual(sent, [{ title: 'No microphone signal', body: 'The microphone has captured only silence so far. Check your input device.' }]);
  await ui.close();
});

test('meeting audio silent for 90 s while the microphone was heard shows the hint without an alert', async () => {
  const quietSystem = health({ signal_age_seconds: null });
  const ui = await openPage({
    storage: CONSENT_OFF,
    answers: { start_meeting_recording: { value: live() }, get_meeting_audio_levels: { value: levels(0.1, 0, health(), quietSystem) } },
  });
  assert.equal(await ui.text('#setup-count'), '2 of 3');
  await startFromHome(ui);
  await ui.clock.runFor(89000);
  assert.equal(await ui.visible('#meeting-audio-hint'), false);
  // The recording heard the microphone: the setup card says so at once, not after a restart.
  assert.equal(await ui.text('#setup-count'), '3 of 3');
  assert.equal(await ui.text('#setup-mic-copy'), 'Quorvane heard you. Test again after changing microphones.');
  await ui.clock.runFor(2000);
  assert.equal(await ui.visible('#meeting-audio-hint'), true);
  assert.equal(await ui.visible('#recording-alert'), false);
  assert.equal(await ui.storage('quorvane-mic-confirmed'), 'true');
  assert.equal(await ui.storage('quorvane-system-audio-confirmed'), null);
  await ui.close();
});

test('a polling answer that arrives after a stop is dropped, and only one poll is in flight', async () => {
  const ui = await openPage({
    storage: CONSENT_OFF,
    answers: { start_meeting_recording: { value: live() }, get_meeting_audio_levels: { hold: true }, stop_meeting_recording: { hold: true } },
  });
  await startFromHome(ui);
  await ui.clock.runFor(1000);
  assert.equal(await ui.heldCount('get_meeting_audio_levels'), 1);
  await ui.click('#stop-meeting-button');
  await ui.release('get_meeting_audio_levels', { value: levels(1, 1) });
  await ui.settle();
  assert.equal(await ui.text('#microphone-level-word'), 'quiet');
  await ui.clock.runFor(1000);
  assert.equal((await ui.calls('get_meeting_audio_levels')).length, 1);
  await ui.close();
});

test('stopping: the meetings page while processing, then the final message', async () => {
  const cases = [
    [{ status: 'ready' }, [model()], 'Your recording is saved and the transcript is ready.'],
    [{ status: 'recorded' }, [model()], 'Audio saved. Transcription did not finish. You can retry it from this meeting.'],
    [{ status: 'recorded' }, [model({ downloaded: false })],
      'Audio saved. Download Parakeet in Settings → Transcription, then choose Retranscribe on this meeting.'],
    [{ status: 'recorded' }, [model({ downloaded: false, download_available: false })],
      'Audio saved. Place a Parakeet model folder in the models folder (Settings → Transcription shows where), then choose Retranscribe on this meeting.'],
  ];
  for (const [outcome, models, message] of cases) {
    const ui = await openPage({
      storage: CONSENT_OFF,
      answers: { start_meeting_recording: { value: live() }, stop_meeting_recording: { hold: true }, list_models: { value: models } },
    });
    await startFromHome(ui);
    await ui.click('#stop-meeting-button');
    assert.equal(await page(ui), 'meetings');
    assert.equal(await ui.text('#home-record-button-label'), 'Finishing previous transcript…');
    assert.equal(await ui.text('#processing-announcement'), 'Recording stopped. Closing audio files, then preparing your transcript.');
    // A start while processing only explains.
    await ui.page.keyboard.press('Control+r');
    await ui.settle();
    assert.equal((await ui.calls('start_meeting_recording')).length, 1);
    await ui.release('stop_meeting_recording', { value: live({ ...outcome }) });
    await ui.page.waitForFunction((m) => document.getElementById('toast-message').textContent === m, message);
    assert.equal(await ui.text('#home-record-button-label'), 'Start recording');
    await ui.close();
  }
});

test('a stop whose processing failed with an error event shows that error and no second message', async () => {
  const ui = await openPage({
    storage: CONSENT_OFF, answers: { start_meeting_recording: { value: live() }, stop_meeting_recording: { hold: true } },
  });
  await startFromHome(ui);
  await ui.click('#stop-meeting-button');
  await ui.emit('meeting-processing-error', { meetingId: live().id, message: 'Transcription failed: model file is damaged.' });
  await ui.release('stop_meeting_recording', { value: live({ status: 'recorded' }) });
  await ui.clock.runFor(100);
  await ui.settle();
  assert.deepEqual(await ui.toast(), { error: 'Transcription failed: model file is damaged.', info: '', className: 'toast show error', host: 'body' });
  await ui.close();
});

test('a failed stop returns to the console when the backend still records, else to idle', async () => {
  for (const [still, expectedPage] of [[true, 'recording'], [false, 'home']]) {
    const ui = await openPage({
      storage: CONSENT_OFF,
      answers: {
        start_meeting_recording: { value: live() },
        stop_meeting_recording: { error: 'Meeting recorder worker stopped: disk full' },
        is_meeting_recording: [{ value: false }, { value: still }],
      },
    });
    await startFromHome(ui);
    await ui.click('#stop-meeting-button');
    await ui.page.waitForFunction(() => document.getElementById('toast-error-message').textContent !== '');
    await ui.settle();
    assert.equal((await ui.toast()).error, 'Meeting recorder worker stopped: disk full');
    // The screen reader hears the outcome, never that the audio was saved.
    assert.equal(await ui.text('#processing-announcement'), 'Meeting recorder worker stopped: disk full');
    assert.equal(await page(ui), still ? 'recording' : 'meetings', String(still));
    assert.equal(await ui.evaluate(() => document.getElementById('stop-meeting-button').disabled), false);
    if (still) {
      assert.equal(await ui.visible('#recording-console'), true);
    } else {
      await ui.click('#nav-home');
      assert.equal(await page(ui), expectedPage);
    }
    await ui.close();
  }
});

test('the tray requests: stop ends the recording, new meeting goes to the console while recording', async () => {
  const ui = await openPage({ storage: CONSENT_OFF, answers: { start_meeting_recording: { value: live() }, stop_meeting_recording: { value: live({ status: 'ready' }) } } });
  await ui.emit('direct-record-requested', null);
  await ui.page.waitForFunction(() => document.body.dataset.page === 'recording');
  await ui.click('#nav-home');
  assert.equal(await page(ui), 'recording');
  await ui.emit('new-meeting-requested', null);
  assert.equal(await page(ui), 'recording');
  await ui.emit('stop-recording-requested', null);
  await ui.page.waitForFunction(() => document.getElementById('toast-message').textContent !== '');
  assert.equal((await ui.calls('stop_meeting_recording')).length, 1);
  await ui.close();
});

test('marking a moment: chips, a short flash on the button, a toast; failures show the sentence', async () => {
  const ui = await openPage({
    storage: CONSENT_OFF,
    answers: { start_meeting_recording: { value: live() }, add_meeting_highlight: [{ value: { seconds: 42.4 } }, { error: 'No recording is in progress.' }] },
  });
  await startFromHome(ui);
  assert.equal(await ui.text('#recording-marks'),
    'Press Mark moment when something important is said. You can jump to it in the transcript later.');
  await ui.pressShortcut('CmdOrCtrl+Alt+Shift+H');
  await ui.page.waitForFunction(() => document.querySelector('#recording-marks .mark-chip'));
  assert.equal(await ui.text('#recording-marks'), '✦ 0:42');
  assert.equal(await ui.text('#highlight-button-label'), '✦ Saved 0:42');
  assert.equal((await ui.toast()).info, 'Highlight saved at 0:42.');
  await ui.clock.runFor(1700);
  assert.equal(await ui.text('#highlight-button-label'), '✦ Mark moment');
  assert.equal(await ui.text('#highlight-shortcut-kbd'), 'Ctrl+Alt+Shift+H');
  await ui.click('#highlight-button');
  await ui.page.waitForFunction(() => document.getElementById('toast-error-message').textContent !== '');
  assert.equal((await ui.toast()).error, 'No recording is in progress.');
  await ui.close();
});

test('a recording found at start-up opens the console with the meeting and its start time', async () => {
  const running = live({ title: '<script>alert(1)</script> standup', started_at: '2026-03-04T09:00:00+00:00' });
  const ui = await openPage({
    answers: { is_meeting_recording: { value: true }, list_meetings: { value: [meeting(), running] } },
  });
  assert.equal(await page(ui), 'recording');
  assert.equal(await ui.evaluate(() => document.getElementById('recording-title').value), '<script>alert(1)</script> standup');
  await ui.clock.runFor(300);
  assert.equal(await ui.text('#recording-timer'), '00:30:00');
  assert.equal(await ui.visible('#sidebar-recording-button'), false);
  await ui.click('#nav-meetings');
  assert.equal(await ui.visible('#sidebar-recording-button'), true);
  await ui.close();
});

test('renaming from the console: a new title renames, an empty one restores the old', async () => {
  const ui = await openPage({
    storage: CONSENT_OFF,
    answers: { start_meeting_recording: { value: live() }, rename_meeting: { value: live({ title: 'Roadmap' }) } },
  });
  await startFromHome(ui);
  await ui.page.fill('#recording-title', '  Roadmap ');
  await ui.page.keyboard.press('Enter');
  await ui.settle();
  assert.deepEqual((await ui.calls('rename_meeting')).map((c) => c.args), [{ id: live().id, title: 'Roadmap' }]);
  await ui.page.fill('#recording-title', '   ');
  await ui.page.keyboard.press('Enter');
  await ui.settle();
  assert.equal(await ui.evaluate(() => document.getElementById('recording-title').value), 'Roadmap');
  assert.equal((await ui.calls('rename_meeting')).length, 1);
  await ui.close();
});

test('import: the dialog, accepted extensions, a busy page, cancellation and failures', async () => {
  const ui = await openPage({
    shellAnswers: { 'dialog.open': [{ value: '/home/me/Audio/song.OGA' }, { value: null }, { value: '/home/me/notes.txt' }] },
    answers: { import_audio_file: [{ hold: true }, { error: 'Import cancelled' }, { error: 'Could not decode the file: invalid data' }] },
  });
  await ui.click('#import-audio-button');
  await ui.page.waitForFunction(() => document.getElementById('import-audio-label').textContent === 'Importing…');
  assert.deepEqual((await ui.shellCalls('dialog.open'))[0].args[0], {
    directory: false, multiple: false, title: 'Import audio into Quorvane',
    filters: [{ name: 'Audio', extensions: ['wav', 'mp3', 'm4a', 'aac', 'flac', 'ogg', 'oga', 'webm'] }],
  });
  assert.equal((await ui.toast()).info,
    'Importing “song.OGA”. Decoding can take a minute for long files; the meeting opens when transcription starts.');
  assert.equal(await ui.hasClass('#import-audio-button', 'is-importing'), true);
  // Busy: a drop is ignored and shows no overlay.
  await ui.dragDrop({ type: 'enter', paths: ['/tmp/a.wav'], position: { x: 1, y: 1 } });
  assert.equal(await ui.visible('#drop-overlay'), false);
  await ui.dragDrop({ type: 'drop', paths: ['/tmp/a.wav'], position: { x: 1, y: 1 } });
  assert.equal((await ui.calls('import_audio_file')).length, 1);
  await ui.release('import_audio_file', { value: meeting({ status: 'ready' }) });
  await ui.page.waitForFunction(() => document.getElementById('toast-message').textContent === 'Audio imported and transcribed.');
  assert.equal(await page(ui), 'meetings');
  assert.equal(await ui.text('#import-audio-label'), 'Import audio file');

  await ui.click('#nav-home');
  await ui.click('#import-audio-button'); // nothing chosen
  await ui.click('#import-audio-button'); // a .txt chosen
  await ui.page.waitForFunction(() => document.getElementById('toast-error-message').textContent !== '');
  assert.equal((await ui.toast()).error, 'That file type is not supported. Drop in a WAV, MP3, M4A, AAC, FLAC, OGG, or WebM file.');
  assert.equal((await ui.calls('import_audio_file')).length, 1);
  await ui.click('#dismiss-toast');

  await ui.dragDrop({ type: 'over', paths: [], position: { x: 5, y: 5 } });
  assert.equal(await ui.visible('#drop-overlay'), true);
  assert.deepEqual(await ui.screenshots('drop-overlay'), []);
  await ui.dragDrop({ type: 'drop', paths: ['/tmp/notes.txt'], position: { x: 5, y: 5 } });
  assert.equal(await ui.visible('#drop-overlay'), false);
  assert.equal((await ui.toast()).error, 'Drop in a supported audio file: WAV, MP3, M4A, AAC, FLAC, OGG, or WebM.');
  await ui.click('#dismiss-toast');
  await ui.dragDrop({ type: 'drop', paths: ['/tmp/notes.txt', '/tmp/call.m4a'], position: { x: 5, y: 5 } });
  await ui.page.waitForFunction(() => document.getElementById('import-audio-label').textContent === 'Import audio file'
    && document.getElementById('toast-message').textContent.startsWith('Importing'));
  await ui.settle();
  assert.deepEqual((await ui.calls('import_audio_file')).map((c) => c.args.path), ['/home/me/Audio/song.OGA', '/tmp/call.m4a']);
  assert.equal((await ui.toast()).error, ''); // the cancelled import is silent
  await ui.dragDrop({ type: 'drop', paths: ['C:\\Users\\me\\talk.wav'], position: { x: 5, y: 5 } });
  await ui.page.waitForFunction(() => document.getElementById('toast-error-message').textContent !== '');
  assert.equal((await ui.toast()).error, 'Could not import audio: Could not decode the file: invalid data');
  await ui.close();
});

test('an import whose transcription failed or was cancelled is not reported as transcribed', async () => {
  const MEETING_ID = meeting().id;
  const cases = [
    ['cancelled', { event: 'meeting-processing-cancelled', payload: { meetingId: MEETING_ID } },
      { info: 'Transcription cancelled. The source audio is safe.', error: '' }],
    ['failed', { event: 'meeting-processing-error', payload: { meetingId: MEETING_ID, message: 'Parakeet ran out of memory.' } },
      { info: '', error: 'Parakeet ran out of memory.' }],
    ['not transcribed, no event', null, { info: 'The audio is safe, but transcription still needs attention.', error: '' }],
  ];
  for (const [what, event, toast] of cases) {
    const ui = await openPage({ shellAnswers: { 'dialog.open': { value: '/home/me/call.wav' } }, answers: { import_audio_file: { hold: true } } });
    await ui.click('#import-audio-button');
    await ui.page.waitForFunction(() => document.getElementById('import-audio-label').textContent === 'Importing…');
    if (event) await ui.emit(event.event, event.payload);
    await ui.release('import_audio_file', { value: meeting({ id: MEETING_ID, status: 'recorded' }) });
    await ui.page.waitForFunction(() => document.getElementById('import-audio-label').textContent === 'Import audio file');
    await ui.settle();
    const shown = await ui.toast();
    assert.deepEqual({ info: shown.info, error: shown.error }, toast, what);
    await ui.close();
  }
});

test('microphones: the lists share one choice, an unplugged choice stays as Unavailable, stale answers are dropped', async () => {
  const ui = await openPage();
  assert.deepEqual(await ui.evaluate(() => Array.from(document.querySelectorAll('#home-microphone-select option')).map((o) => o.textContent)),
    ['System default · Built-in Microphone', 'Built-in Microphone', 'USB Headset']);
  await ui.page.selectOption('#home-microphone-select', 'USB Headset');
  await ui.answer('get_audio_inputs', [{ hold: true }, { value: [{ name: 'Built-in Microphone', is_default: false }] }]);
  await ui.page.focus('#home-microphone-select');
  await ui.page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await ui.settle();
  await ui.release('get_audio_inputs', { value: [{ name: 'Old list', is_default: true }] });
  await ui.settle();
  assert.deepEqual(await ui.evaluate(() => Array.from(document.querySelectorAll('#home-microphone-select option')).map((o) => o.textContent)),
    ['System default microphone', 'Built-in Microphone', 'USB Headset · Unavailable']);
  assert.equal(await ui.evaluate(() => document.getElementById('home-microphone-select').value), 'USB Headset');
  assert.equal(await ui.text('#microphone-device-label'), 'USB Headset');
  await ui.answer('get_audio_inputs', { error: 'PulseAudio is not running' });
  await ui.page.evaluate(() => document.getElementById('home-microphone-select').dispatchEvent(new Event('focus')));
  await ui.page.waitForFunction(() => document.getElementById('toast-error-message').textContent !== '');
  assert.equal((await ui.toast()).error, 'Could not list microphones: PulseAudio is not running');
  await ui.answer('start_meeting_recording', { value: live() });
  await ui.answer('get_audio_inputs', { value: [] });
  await ui.evaluate(() => localStorage.setItem('quorvane-recording-consent-reminder-v1', 'dismissed'));
  await startFromHome(ui);
  assert.deepEqual((await ui.calls('start_meeting_recording'))[0].args.microphoneName, 'USB Headset');
  await ui.close();
});

test('home microphone test: listens, confirms the microphone, stops after 12 s and when leaving home', async () => {
  const ui = await openPage({ answers: { get_mic_test_level: { value: 0.05 } } });
  await ui.click('#home-mic-test-button');
  await ui.page.waitForFunction(() => document.getElementById('home-mic-test-label').textContent === 'Stop test');
  assert.equal(await ui.text('#home-mic-status'), 'Listening');
  await ui.clock.runFor(160);
  await ui.settle();
  assert.equal(await ui.text('#home-mic-status'), 'clear');
  assert.equal(await ui.storage('quorvane-mic-confirmed'), 'true');
  assert.equal(await ui.text('#setup-count'), '3 of 3');
  assert.equal(await ui.text('#setup-title'), 'Ready to record');
  assert.equal(await ui.text('#setup-mic-copy'), 'Quorvane heard you. Test again after changing microphones.');
  assert.deepEqual(await ui.screenshots('home-mic-test'), []);
  await ui.clock.runFor(12000);
  await ui.settle();
  assert.equal(await ui.text('#home-mic-test-label'), 'Test microphone');
  assert.equal(await ui.text('#home-mic-status'), 'Ready');
  assert.deepEqual((await ui.calls()).filter((c) => c.command.includes('mic_test') && c.command !== 'get_mic_test_level').map((c) => c.command),
    ['start_mic_test', 'stop_mic_test']);

  await ui.click('#home-mic-test-button');
  await ui.page.waitForFunction(() => document.getElementById('home-mic-test-label').textContent === 'Stop test');
  await ui.click('#nav-meetings');
  await ui.settle();
  assert.equal(await ui.text('#home-mic-test-label'), 'Test microphone');
  const polls = (await ui.calls('get_mic_test_level')).length;
  await ui.clock.runFor(1000);
  assert.equal((await ui.calls('get_mic_test_level')).length, polls);
  assert.equal((await ui.calls('stop_mic_test')).length, 2);
  await ui.close();
});

test('a home test overtaken while its start is in flight releases the stream at once', async () => {
  const ui = await openPage({ answers: { start_mic_test: { hold: true } } });
  await ui.click('#home-mic-test-button');
  await ui.page.waitForFunction(() => window.__qv.heldCount('start_mic_test') === 1);
  await ui.click('#nav-settings-unused').catch(() => {});
  await ui.click('#open-jobs-button');
  await ui.release('start_mic_test', { value: null });
  await ui.settle();
  await ui.settle();
  assert.equal((await ui.calls('stop_mic_test')).length, 1);
  assert.equal((await ui.calls('get_mic_test_level')).length, 0);
  await ui.close();
});

test('mic test failures show "Mic check could not start"', async () => {
  const ui = await openPage({ answers: { start_mic_test: { error: 'Device busy' } } });
  await ui.click('#home-mic-test-button');
  await ui.page.waitForFunction(() => document.getElementById('toast-error-message').textContent !== '');
  assert.equal((await ui.toast()).error, 'Mic check could not start: Device busy');
  assert.equal(await ui.text('#home-mic-test-label'), 'Test microphone');
  await ui.close();
});

test('silent mode: switches save the setting and say so; a failure shows its sentence and restores the switch', async () => {
  const ui = await openPage({
    answers: { update_settings: [{ value: settings({ silent_mode_enabled: true }) }, { error: 'Failed to save settings: disk full' }] },
  });
  await ui.click('#home-silent-toggle + .switch-track');
  await ui.page.waitForFunction(() => document.getElementById('toast-message').textContent !== '');
  assert.deepEqual((await ui.calls('update_settings')).map((c) => c.args), [{ updates: { silent_mode_enabled: true } }]);
  assert.equal((await ui.toast()).info, 'Silent mode on. Notifications are paused until you turn it off.');
  assert.equal(await ui.evaluate(() => document.getElementById('console-silent-toggle').checked), true);
  await ui.click('#home-silent-toggle + .switch-track');
  await ui.page.waitForFunction(() => document.getElementById('toast-error-message').textContent !== '');
  assert.equal((await ui.toast()).error, 'Could not update silent mode: Failed to save settings: disk full');
  assert.equal(await ui.evaluate(() => document.getElementById('home-silent-toggle').checked), true);
  await ui.close();

  const unloaded = await openPage({ answers: { get_settings: { error: 'unreadable' } } });
  await unloaded.click('#home-silent-toggle + .switch-track');
  await unloaded.settle();
  assert.deepEqual(await unloaded.calls('update_settings'), []);
  assert.equal(await unloaded.evaluate(() => document.getElementById('home-silent-toggle').checked), false);
  await unloaded.close();
});

test('shortcuts: the settings decide the accelerators; one taken by another app is skipped, the other still works', async () => {
  const ui = await openPage({
    answers: { get_settings: { value: settings({ record_shortcut: 'F9', highlight_shortcut: 'Super+Shift+M' }) } },
    shellAnswers: { 'globalShortcut.register': [{ error: 'HotKey already registered' }, { value: null }] },
  });
  assert.deepEqual(await ui.evaluate(() => window.__qv.registeredShortcuts()), ['Super+Shift+M']);
  assert.equal(await ui.text('#record-shortcut-hint'), 'F9');
  assert.equal(await ui.text('#highlight-shortcut-kbd'), 'Super+Shift+M');
  assert.equal(await ui.evaluate(() => document.getElementById('sidebar-record-button').title), 'Record a meeting (F9)');
  await ui.close();
});

test('the recent list follows the progress events and the quiet refreshes', async () => {
  const processing = meeting({ id: 'p', title: 'Being transcribed', status: 'processing' });
  const other = meeting({ id: 'o', title: 'Older', started_at: '2026-03-03T09:00:00+00:00' });
  const ui = await openPage({ answers: { list_meetings: [{ value: [processing, other] }, { value: [processing, { ...other, title: 'Older, renamed' }] }] } });
  const rows = () => ui.evaluate(() => Array.from(document.querySelectorAll('.recent-row')).map((r) => [
    r.querySelector('.recent-title').textContent, r.querySelector('.recent-status').textContent]));
  assert.deepEqual(await rows(), [['Being transcribed', 'Transcribing'], ['Older', '']]);
  for (const [processed, label] of [[100, 'Transcribing 10%'], [550, 'Transcribing 55%']]) {
    await ui.emit('meeting-processing-progress', { meetingId: 'p', phase: 'transcribing', processedSeconds: processed, totalSeconds: 1000 });
    assert.deepEqual((await rows())[0], ['Being transcribed', label]);
  }
  // A change of a meeting that is not on the stage refreshes the list quietly.
  await ui.emit('meeting-state-changed', { ...other, title: 'Older, renamed' });
  await ui.page.waitForFunction(() => document.querySelectorAll('.recent-title')[1].textContent === 'Older, renamed');
  await ui.close();
});

test('at start-up the recent list shows the newest meetings of the first part while the list still arrives', async () => {
  const list = Array.from({ length: 6 }, (_, i) => meeting({
    id: `m${i}`, title: `Meeting ${i}`, started_at: `2026-03-0${4 - Math.floor(i / 2)}T0${8 - i}:00:00+00:00` }));
  const ui = await openPage({ answers: { list_meetings: { hold: true } }, waitForStart: false });
  const rows = () => ui.evaluate(() => Array.from(document.querySelectorAll('.recent-row')).map((r) => r.dataset.meetingId));
  await ui.page.waitForFunction(() => window.__qv.heldCount('list_meetings') === 1);
  await ui.items('list_meetings', list.slice(0, 5));
  await ui.settle();
  assert.deepEqual(await rows(), ['m0', 'm1', 'm2', 'm3']);
  assert.equal(await ui.text('.recent-row .recent-title'), 'Meeting 0');
  // Only the first part is drawn early; the whole list draws the rest.
  await ui.items('list_meetings', list.slice(5));
  await ui.settle();
  assert.deepEqual(await rows(), ['m0', 'm1', 'm2', 'm3']);
  await ui.release('list_meetings', { value: list.slice(1) });
  await ui.page.waitForFunction(() => document.body.dataset.ready === 'true');
  assert.deepEqual(await rows(), ['m1', 'm2', 'm3', 'm4']);

  // A later refresh keeps the list it has until its answer is whole.
  await ui.answer('list_meetings', { hold: true });
  await ui.emit('meeting-state-changed', list[1]);
  await ui.clock.runFor(1000);
  await ui.page.waitForFunction(() => window.__qv.heldCount('list_meetings') === 1);
  await ui.items('list_meetings', [meeting({ id: 'newer', started_at: '2026-03-04T09:00:00+00:00' })]);
  await ui.settle();
  assert.deepEqual(await rows(), ['m1', 'm2', 'm3', 'm4']);
  await ui.release('list_meetings', { value: list });
  await ui.page.waitForFunction(() => document.querySelector('.recent-row')?.dataset.meetingId === 'm0');
  assert.deepEqual(ui.problems, []);
  await ui.close();
});

test('a first list that breaks off after its first part leaves no meetings on the home page', async () => {
  const ui = await openPage({ answers: { list_meetings: { hold: true } }, waitForStart: false });
  await ui.page.waitForFunction(() => window.__qv.heldCount('list_meetings') === 1);
  await ui.items('list_meetings', [meeting({ id: 'm0', title: 'Meeting 0' })]);
  await ui.settle();
  assert.equal(await ui.evaluate(() => document.querySelectorAll('.recent-row').length), 1);
  await ui.release('list_meetings', { error: 'The command answer could not be read' });
  await ui.page.waitForFunction(() => document.body.dataset.ready === 'true');
  assert.equal(await ui.evaluate(() => document.querySelectorAll('.recent-row').length), 0);
  assert.match((await ui.toast()).error, /started without the meeting library: The command answer could not be read/);
  await ui.close();
});

test('the home page: setup card, record reason, recent meetings', async () => {
  const list = [
    meeting({ id: 'a', title: 'Board prep <b>Q3</b>', started_at: '2026-03-04T08:00:00+00:00', duration_seconds: 3725 }),
    meeting({ id: 'b', title: 'Standup', status: 'recording', started_at: '2026-03-03T09:00:00+00:00' }),
    meeting({ id: 'c', title: 'Customer call with a very long title that goes on and on about quarterly planning', started_at: '2026-03-02T09:00:00+00:00' }),
    meeting({ id: 'd', title: 'Interview', started_at: '2026-02-27T15:00:00+00:00' }),
    meeting({ id: 'e', title: 'Fifth', started_at: '2026-02-20T15:00:00+00:00' }),
  ];
  const ui = await openPage({
    answers: { list_meetings: { value: list }, list_models: { value: [model({ downloaded: false })] } },
    storage: { 'quorvane-mic-confirmed': 'true' },
  });
  assert.deepEqual(await ui.evaluate(() => Array.from(document.querySelectorAll('.recent-row')).map((r) => [
    r.dataset.meetingId, r.querySelector('.recent-date').textContent, r.querySelector('.recent-title').textContent,
    r.querySelector('.recent-duration').textContent])), [
    ['a', '08:00 AM', 'Board prep <b>Q3</b>', '1:02:05'],
    ['b', 'Mar 3', 'Standup', 'live'],
    ['c', 'Mar 2', 'Customer call with a very long title that goes on and on about quarterly planning', '30:05'],
    ['d', 'Feb 27', 'Interview', '30:05']]);
  assert.equal(await ui.text('#start-recording-reason'), 'You can record audio now. Download Parakeet to transcribe it afterwards.');
  assert.equal(await ui.text('#setup-count'), '2 of 3');
  assert.equal(await ui.evaluate(() => document.getElementById('setup-progress-bar').style.width), '67%');
  assert.equal(await ui.hasClass('#setup-model', 'done'), false);
  const problems = (await ui.screenshots('home-with-meetings')).filter((p) => !p.includes('Customer call'));
  assert.deepEqual(problems, []);
  await ui.click('.recent-row[data-meeting-id="c"]');
  assert.equal(await page(ui), 'meetings');
  await ui.close();

  const blocked = await openPage({
    answers: { check_permissions: { value: { microphone: 'denied', system_audio: 'granted', accessibility: 'granted' } } },
    storage: { 'quorvane-mic-confirmed': 'true' },
  });
  assert.equal(await blocked.text('#setup-mic-copy'),
    'Microphone access is blocked. Allow Quorvane in your privacy settings, then test again.');
  assert.equal(await blocked.hasClass('#setup-mic', 'needs-attention'), true);
  await blocked.close();
});
