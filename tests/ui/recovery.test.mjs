// The selected meeting's recovery banner, retry and cancel, the recording check, and the actions
// rename, delete, export, copy transcript and retranscribe.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, closeBrowser, meeting, model, settings } from './harness.mjs';
import { HOSTILE, ids, library, segments, tracks } from './library.mjs';

after(closeBrowser);

const uid = (n) => `11111111-0000-4000-8000-${String(n).padStart(12, '0')}`;
async function openMeeting(ui, id) {
  await ui.click('#nav-meetings');
  await ui.click(`.meeting-item[data-meeting-id="${id}"]`);
  await ui.settle();
}
const banner = (ui) => ui.evaluate(() => {
  const visible = (id) => !document.getElementById(id).classList.contains('hidden');
  return visible('recovery-banner') ? {
    title: document.getElementById('recovery-title').textContent, text: document.getElementById('recovery-text').textContent,
    retry: visible('recovery-retry-button'), override: visible('recovery-override-button'), note: visible('recovery-override-note'),
  } : null;
});
const errorShown = (ui) => ui.page.waitForFunction(() => document.getElementById('toast-error-message').textContent !== '');

test('the recovery banner: its title by status, the stored reason unchanged, the memory override only where it applies', async () => {
  const cases = [
    ['recorded', 'Parakeet is not downloaded', { title: 'Transcription stopped. The audio is safe.', retry: true, override: false }],
    ['interrupted', 'Quorvane closed while recording. Both tracks were repaired.', { title: 'Quorvane recovered the recording', retry: true, override: false }],
    ['recorded', 'Startup memory check blocked transcription. 1.1 GiB available.', { title: 'Transcription stopped. The audio is safe.', retry: true, override: true }],
    ['interrupted', 'Not enough available RAM for transcription. 3.0 GiB is needed to continue safely.', { title: 'Quorvane recovered the recording', retry: true, override: true }],
    ['recorded', 'Not enough available RAM for transcription. 2.5 GiB is needed to continue safely.', { title: 'Transcription stopped. The audio is safe.', retry: true, override: false }],
    ['recorded', 'Not enough available RAM for transcription. The critical floor of 1.0 GiB was reached.', { title: 'Transcription stopped. The audio is safe.', retry: true, override: false }],
    ['ready', `Speaker names could not be read. ${HOSTILE}`, { title: 'Transcription stopped. The audio is safe.', retry: false, override: false }],
    ['processing', 'Old failure', null],
    ['recorded', '', null],
  ];
  const list = cases.map(([status, error], i) => meeting({ id: uid(i), title: `Case ${i}`, status, processing_error: error, ...tracks(i) }));
  const ui = await openPage({ answers: { list_meetings: { value: list }, get_meeting_transcript_segments: { value: [] }, get_recording_check: { value: null } } });
  for (const [i, [, error, expected]] of cases.entries()) {
    await openMeeting(ui, uid(i));
    const shown = await banner(ui);
    assert.deepEqual(shown, expected && { ...expected, text: error, note: expected.override }, `case ${i}`);
  }
  await openMeeting(ui, uid(3));
  assert.deepEqual(await ui.screenshots('recovery-banner'), []);
  assert.equal(await ui.evaluate(() => window.__pwned), undefined);
  await ui.close();
});

test('retry with the override: the banner shows the run, the answer picks the toast, a failure keeps the meeting selected', async () => {
  const blocked = meeting({ id: uid(1), title: 'Blocked by memory', status: 'recorded', ...tracks(1),
    processing_error: 'Startup memory check blocked transcription.' });
  const other = meeting({ id: uid(2), title: 'Another', status: 'ready', transcript: 'Hello.', ...tracks(2) });
  const ui = await openPage({
    answers: {
      list_meetings: { value: [blocked, other] }, get_meeting_transcript_segments: { value: [] }, get_recording_check: { value: null },
      retry_meeting_processing: [{ hold: true }, { value: { ...blocked, processing_error: 'Parakeet is not downloaded' } }, { error: 'Meeting processing worker stopped: disk full' }],
    },
  });
  await openMeeting(ui, blocked.id);
  await ui.click('#recovery-override-button');
  await ui.settle();
  assert.deepEqual((await ui.calls('retry_meeting_processing')).map((c) => c.args), [{ id: blocked.id, allowLowMemory: true }]);
  assert.equal(await ui.visible('#processing-banner'), true);
  assert.equal(await ui.text('#processing-copy'), 'Preparing both source tracks…');
  assert.equal(await ui.evaluate(() => document.getElementById('processing-progress-bar').style.width), '3%');
  assert.equal(await ui.evaluate(() => document.getElementById('recovery-override-button').disabled), true);
  // A second press while the run is going sends nothing.
  await ui.evaluate(() => document.getElementById('recovery-retry-button').click());
  assert.equal((await ui.calls('retry_meeting_processing')).length, 1);
  await ui.release('retry_meeting_processing', { value: { ...blocked, status: 'ready', processing_error: null, transcript: 'Done.' } });
  await ui.page.waitForFunction(() => document.getElementById('toast-message').textContent === 'Transcription is ready.');
  assert.equal(await ui.visible('#processing-banner'), false);

  await ui.click('#recovery-retry-button');
  await ui.page.waitForFunction(() => document.getElementById('toast-message').textContent === 'The audio is safe, but transcription still needs attention.');
  await ui.click('#recovery-retry-button');
  await errorShown(ui);
  assert.equal((await ui.toast()).error, 'Meeting processing worker stopped: disk full');
  assert.equal(await ui.evaluate(() => document.getElementById('meeting-title').value), 'Blocked by memory');
  assert.deepEqual((await ui.calls('retry_meeting_processing')).slice(1).map((c) => c.args.allowLowMemory), [false, false]);
  await ui.close();
});

test('cancel: asked to stop, already finished, or failed', async () => {
  const running = library().find((m) => m.id === ids.processing);
  const ui = await openPage({
    answers: { list_meetings: { value: library() }, get_meeting_transcript_segments: { value: [] },
      cancel_meeting_processing: [{ hold: true }, { value: false }, { error: 'The cancel registry is unavailable' }] },
  });
  await openMeeting(ui, running.id);
  await ui.click('#cancel-processing-button');
  assert.equal(await ui.evaluate(() => document.getElementById('cancel-processing-button').disabled), true);
  await ui.release('cancel_meeting_processing', { value: true });
  await ui.settle();
  assert.equal(await ui.text('#processing-copy'), 'Cancelling after the current audio chunk…');
  assert.equal(await ui.evaluate(() => document.getElementById('cancel-processing-button').disabled), true);
  await ui.evaluate(() => { document.getElementById('cancel-processing-button').disabled = false; });
  await ui.click('#cancel-processing-button');
  await ui.settle();
  assert.equal(await ui.text('#processing-copy'), 'Processing has already finished.');
  assert.equal(await ui.evaluate(() => document.getElementById('cancel-processing-button').disabled), false);
  await ui.click('#cancel-processing-button');
  await errorShown(ui);
  assert.equal((await ui.toast()).error, 'The cancel registry is unavailable');
  assert.equal(await ui.evaluate(() => document.getElementById('cancel-processing-button').disabled), false);
  assert.deepEqual((await ui.calls('cancel_meeting_processing')).map((c) => c.args), Array(3).fill({ id: running.id }));
  await ui.close();
});

const track = (overrides = {}) => ({ written_seconds: 1800, sound_detected: true, finalized: true, had_errors: false, ...overrides });
const card = (ui) => ui.evaluate(() => {
  const element = document.getElementById('recording-check-card');
  if (element.classList.contains('hidden')) return null;
  const visible = (id) => !document.getElementById(id).classList.contains('hidden');
  return {
    kind: ['needs-attention', 'subtle-notice', 'success'].find((c) => element.classList.contains(c)),
    title: visible('recording-check-title') ? document.getElementById('recording-check-title').textContent : null,
    text: document.getElementById('recording-check-text').textContent,
    button: visible('recording-check-setup-button') ? document.getElementById('recording-check-setup-button').textContent : null,
  };
});

test('the recording check: warnings per track, the subtle notice, no card for an imported meeting', async () => {
  const cases = [
    [{ microphone: track({ finalized: false }), system: track({ written_seconds: 0 }) }, { kind: 'needs-attention', title: 'Check this recording',
      text: 'Microphone: saved audio could not be confirmed. Meeting audio: saved audio could not be confirmed.', button: 'Check audio setup' }],
    [{ microphone: track({ sound_detected: false }), system: track({ had_errors: true }) }, { kind: 'needs-attention', title: 'Check this recording',
      text: 'Microphone: no sound was detected. Check the input, mute switch or call output before your next recording. Meeting audio: capture or file updates had a problem. Play the audio and check for gaps.', button: 'Check audio setup' }],
    [{ microphone: track({ had_errors: true, sound_detected: false }), system: null }, { kind: 'needs-attention', title: 'Check this recording',
      text: 'Microphone: capture or file updates had a problem. Play the audio and check for gaps. Meeting audio: saved audio could not be confirmed.', button: 'Check audio setup' }],
    [{ microphone: track(), system: track({ sound_detected: false }) }, { kind: 'subtle-notice', title: null,
      text: 'No meeting audio detected. This is normal if only you were speaking.', button: 'Audio setup' }],
    [null, null],
  ];
  const list = cases.map((_, i) => meeting({ id: uid(i), title: `Check ${i}`, status: 'recorded', ...tracks(i) }));
  const ui = await openPage({ answers: { list_meetings: { value: list }, get_meeting_transcript_segments: { value: [] },
    get_recording_check: cases.map(([check]) => ({ value: check })) } });
  for (const [i, [, expected]] of cases.entries()) {
    await openMeeting(ui, uid(i));
    assert.deepEqual(await card(ui), expected, `case ${i}`);
    if (i === 1) assert.deepEqual(await ui.screenshots('recording-check-warning'), []);
  }
  // Each answer is cached, null included: opening them again asks nothing.
  for (let i = 0; i < cases.length; i += 1) await openMeeting(ui, uid(i));
  assert.deepEqual((await ui.calls('get_recording_check')).map((c) => c.args.id), list.map((m) => m.id));
  // Dismissed cards stay away for that meeting only.
  await openMeeting(ui, uid(3));
  await ui.click('#dismiss-recording-check-button');
  assert.equal(await card(ui), null);
  assert.equal(await ui.storage(`quorvane-check-dismissed:${uid(3)}`), 'true');
  assert.equal(await ui.storage('quorvane-first-check-reviewed'), null);
  await openMeeting(ui, uid(0));
  assert.equal((await card(ui)).kind, 'needs-attention');
  await ui.close();
});

test('the success form of the recording check shows for one meeting only, and never again once dismissed; a failed check is asked again', async () => {
  const good = { microphone: track(), system: track() };
  const list = [0, 1, 2].map((i) => meeting({ id: uid(i), title: `Good ${i}`, status: i === 0 ? 'ready' : 'recorded', transcript: i === 0 ? 'Hi.' : '', ...tracks(i) }));
  const ui = await openPage({ answers: { list_meetings: { value: list }, get_meeting_transcript_segments: { value: [] },
    get_recording_check: [{ error: 'database is locked' }, { value: good }, { value: good }, { value: good }] } });
  // The first request fails; the next render of the stage asks again.
  await openMeeting(ui, uid(0));
  assert.equal((await ui.calls('get_recording_check')).length, 2);
  assert.deepEqual(await card(ui), { kind: 'success', title: 'Your recording is saved', button: null,
    text: 'Sound was detected on both channels and both audio files were finalized. Your transcript is ready. Play a sample to check it captured what you expected.' });
  assert.equal(await ui.storage('quorvane-first-check-meeting'), uid(0));
  await openMeeting(ui, uid(1));
  assert.equal(await card(ui), null);
  await openMeeting(ui, uid(0));
  await ui.click('#dismiss-recording-check-button');
  assert.equal(await ui.storage('quorvane-first-check-reviewed'), 'true');
  assert.equal(await card(ui), null);
  await ui.close();

  const fresh = await openPage({ storage: { 'quorvane-first-check-meeting': uid(9) },
    answers: { list_meetings: { value: list }, get_meeting_transcript_segments: { value: [] }, get_recording_check: { value: good } } });
  await openMeeting(fresh, uid(1));
  assert.equal(await card(fresh), null);
  await fresh.close();
});

test('rename: blank or unchanged titles send nothing; a refused rename puts the stored title back', async () => {
  const list = library();
  const ready = list.find((m) => m.id === ids.ready);
  const ui = await openPage({ answers: { list_meetings: { value: list }, get_meeting_transcript_segments: { value: [] },
    rename_meeting: [{ value: { ...ready, title: '週次 <sync>' } }, { error: 'Title is too long' }] } });
  await openMeeting(ui, ids.ready);
  const rename = async (text) => {
    await ui.page.fill('#meeting-title', text);
    await ui.page.press('#meeting-title', 'Enter');
    await ui.settle();
  };
  await rename('   ');
  assert.equal(await ui.evaluate(() => document.getElementById('meeting-title').value), 'Weekly sync');
  await rename(' Weekly sync ');
  assert.deepEqual(await ui.calls('rename_meeting'), []);
  await rename('  週次 <sync>  ');
  assert.deepEqual((await ui.calls('rename_meeting')).map((c) => c.args), [{ id: ids.ready, title: '週次 <sync>' }]);
  await rename('x'.repeat(300));
  await errorShown(ui);
  assert.equal((await ui.toast()).error, 'Title is too long');
  assert.equal(await ui.evaluate(() => document.getElementById('meeting-title').value), 'Weekly sync');
  await ui.close();
});

test('delete: confirmed with the title in quotes, the next meeting or the one before is selected, the last one leaves the empty page', async () => {
  const three = [0, 1, 2].map((i) => meeting({ id: uid(i), title: `Meeting ${i}`, transcript: 'Words.', ...tracks(i) }));
  const ui = await openPage({ answers: {
    list_meetings: [{ value: three }, { value: [three[0], three[1]] }],
    get_meeting_transcript_segments: { value: [] }, get_recording_check: { value: null },
    delete_meeting: [{ error: 'Could not remove the meeting folder: Device or resource busy' }, { value: null }],
  } });
  await openMeeting(ui, uid(2));
  await ui.click('#meeting-more-button');
  await ui.click('#delete-meeting-button');
  assert.equal(await ui.text('#confirm-dialog-title'), 'Delete “Meeting 2”?');
  assert.equal(await ui.text('#confirm-dialog-body'), 'This permanently removes the transcript, notes, and all saved audio tracks for this meeting.');
  assert.equal(await ui.hasClass('#confirm-dialog', 'danger'), true);
  await ui.click('#confirm-dialog-accept');
  await errorShown(ui);
  assert.equal((await ui.toast()).error, 'Could not remove the meeting folder: Device or resource busy');
  assert.equal(await ui.evaluate(() => document.querySelectorAll('.meeting-item').length), 3);
  await ui.click('#dismiss-toast');
  await ui.click('#meeting-more-button');
  await ui.click('#delete-meeting-button');
  await ui.click('#confirm-dialog-accept');
  await ui.page.waitForFunction(() => document.getElementById('toast-message').textContent === 'Meeting deleted.');
  assert.equal(await ui.evaluate(() => document.getElementById('meeting-title').value), 'Meeting 1');
  assert.equal(await ui.evaluate(() => document.getElementById('meeting-audio').hasAttribute('src')), true);
  await ui.close();

  const only = await openPage({ answers: { list_meetings: [{ value: [three[0]] }, { value: [] }],
    get_meeting_transcript_segments: { value: [] }, get_recording_check: { value: null }, delete_meeting: { value: null } } });
  await openMeeting(only, uid(0));
  await only.click('#meeting-more-button');
  await only.click('#delete-meeting-button');
  await only.click('#confirm-dialog-cancel');
  await only.settle();
  assert.deepEqual(await only.calls('delete_meeting'), []);
  await only.click('#meeting-more-button');
  await only.click('#delete-meeting-button');
  await only.click('#confirm-dialog-accept');
  await only.page.waitForFunction(() => document.getElementById('toast-message').textContent === 'Meeting deleted.');
  assert.equal(await only.visible('#meetings-empty'), true);
  await only.close();
});

test('export: file names made safe, audio buttons follow the stored tracks, a cancelled save says nothing', async () => {
  const names = [
    ['   ', 'Meeting.md'],
    ['a/b:c', 'a-b-c.md'],
    ['x'.repeat(120), `${'x'.repeat(90)}.md`],
    ['  Q1 \t review\\plan *?"<>|  ', 'Q1 review-plan ------.md'],
    // Characters, not UTF-16 halves: no emoji is cut in two.
    [`a${'😀'.repeat(100)}`, `a${'😀'.repeat(89)}.md`],
  ];
  const list = [
    ...names.map(([title], i) => meeting({ id: uid(i), title, transcript: 'Words.', ...tracks(i) })),
    meeting({ id: uid(9), title: 'Imported', transcript: 'Words.', mixed_audio_path: '/m/meeting.wav', microphone_path: '', system_audio_path: null }),
  ];
  const ui = await openPage({
    answers: { list_meetings: { value: list }, get_meeting_transcript_segments: { value: [] }, get_recording_check: { value: null },
      export_meeting: [{ error: 'Failed to export captions: No space left on device' }, { value: null }] },
    shellAnswers: { 'dialog.save': { value: null } },
  });
  for (const [i, [, file]] of names.entries()) {
    await openMeeting(ui, uid(i));
    await ui.click('#export-meeting-button');
    await ui.click('#export-options [data-format="markdown"]');
    await ui.settle();
    const [options] = (await ui.shellCalls('dialog.save')).at(-1).args;
    assert.deepEqual(options, { defaultPath: file, filters: [{ name: 'MD', extensions: ['md'] }] });
    assert.equal(await ui.evaluate(() => document.getElementById('export-dialog').open), true);
    await ui.page.keyboard.press('Escape');
  }
  assert.deepEqual(await ui.calls('export_meeting'), []);
  assert.equal((await ui.toast()).info, '');

  await openMeeting(ui, uid(9));
  await ui.click('#export-meeting-button');
  const audio = await ui.evaluate(() => Array.from(document.querySelectorAll('#export-options [data-audio-path]')).map((b) => [b.dataset.format, b.disabled, b.title]));
  assert.deepEqual(audio, [['mixed_audio', false, ''], ['microphone_audio', true, 'The audio was removed by your storage setting.'],
    ['system_audio', true, 'The audio was removed by your storage setting.']]);
  assert.deepEqual(await ui.screenshots('export-dialog'), []);
  await ui.shellAnswer('dialog.save', { value: '/home/ana/Documents/Imported.srt' });
  await ui.click('#export-options [data-format="srt"]');
  await errorShown(ui);
  assert.equal((await ui.toast()).error, 'Failed to export captions: No space left on device');
  assert.equal(await ui.evaluate(() => document.getElementById('export-dialog').open), true);
  await ui.click('#export-options [data-format="srt"]');
  await ui.page.waitForFunction(() => !document.getElementById('export-dialog').open);
  assert.equal((await ui.toast()).info, 'Exported Imported.srt.');
  assert.deepEqual((await ui.calls('export_meeting')).at(-1).args, { id: uid(9), format: 'srt', destination: '/home/ana/Documents/Imported.srt' });
  await ui.close();
});

test('copy transcript: speakers and trimmed text, the stored transcript as fallback, nothing to copy, a clipboard failure', async () => {
  const spoken = [...segments(2), { start_seconds: 20, end_seconds: 21, text: '   ', speaker: 'You' }, { start_seconds: 22, end_seconds: 23, text: '  <b>Done</b>  ', speaker: null }];
  const list = library();
  const ui = await openPage({ answers: { list_meetings: { value: list },
    get_meeting_transcript_segments: [{ value: spoken }, { value: spoken }, { value: [] }], get_recording_check: { value: null } } });
  await openMeeting(ui, ids.ready);
  await ui.click('#copy-transcript-button');
  await ui.settle();
  assert.equal((await ui.shellCalls('clipboard.writeText'))[0].args[0],
    'You: Thanks everyone for joining, let us start with the budget review.\n\nSpeaker 1: The budget for the second quarter is still under discussion.\n\n<b>Done</b>');
  assert.equal((await ui.toast()).info, 'Transcript copied.');
  await openMeeting(ui, ids.pruned);
  await ui.click('#copy-transcript-button');
  await ui.settle();
  assert.equal((await ui.shellCalls('clipboard.writeText'))[1].args[0], 'First point. Second point.');
  await ui.shellAnswer('clipboard.writeText', { error: 'No clipboard owner' });
  await ui.click('#copy-transcript-button');
  await errorShown(ui);
  assert.equal((await ui.toast()).error, 'Could not copy transcript: No clipboard owner');
  await openMeeting(ui, ids.hostile);
  assert.equal(await ui.evaluate(() => document.getElementById('copy-transcript-button').disabled), true);
  await ui.close();
});

test('retranscribe: the dialog names the quality in use, switches the meeting to it and transcribes again', async () => {
  const recorded = library().find((m) => m.id === ids.hostile);
  const quality = model({ id: 'parakeet-tdt-0.6b-v3-quality', name: 'Parakeet V3 · High quality', downloaded: true });
  const ui = await openPage({ answers: {
    list_meetings: { value: library() }, get_meeting_transcript_segments: { value: [] }, get_recording_check: { value: null },
    list_models: { value: [model(), quality] }, get_settings: { value: settings({ model: 'parakeet-tdt-0.6b-v3-quality' }) },
    update_meeting_preferences: [{ error: 'Meeting not found' }, { value: recorded }],
    retry_meeting_processing: { value: { ...recorded, status: 'ready' } },
  } });
  await openMeeting(ui, recorded.id);
  await ui.click('#meeting-more-button');
  await ui.click('#retranscribe-meeting-button');
  assert.equal(await ui.text('#retranscribe-model-copy'),
    'Parakeet transcribes the saved audio again with high quality. Change the quality in Settings → Transcription first if you want the other one.');
  assert.deepEqual(await ui.screenshots('retranscribe-dialog'), []);
  await ui.click('#start-retranscribe-button');
  await errorShown(ui);
  assert.equal((await ui.toast()).error, 'Could not switch this meeting to Parakeet V3 · High quality: Meeting not found');
  assert.equal(await ui.evaluate(() => document.getElementById('start-retranscribe-button').disabled), false);
  await ui.click('#dismiss-toast');
  await ui.click('#start-retranscribe-button');
  await ui.page.waitForFunction(() => document.getElementById('toast-message').textContent === 'Transcription is ready.');
  assert.equal(await ui.evaluate(() => document.getElementById('retranscribe-dialog').open), false);
  assert.deepEqual((await ui.calls('update_meeting_preferences')).at(-1).args,
    { id: recorded.id, templateId: null, transcriptionModel: 'parakeet-tdt-0.6b-v3-quality', language: null, autoSummary: false });
  assert.deepEqual((await ui.calls('retry_meeting_processing')).map((c) => c.args), [{ id: recorded.id, allowLowMemory: false }]);
  await ui.close();

  // The model folder was removed after the list was read: opening the dialog reads it again.
  const missing = await openPage({ answers: { list_meetings: { value: library() }, get_meeting_transcript_segments: { value: [] },
    get_recording_check: { value: null }, list_models: { value: [model()] } } });
  await openMeeting(missing, recorded.id);
  await missing.answer('list_models', { value: [model({ downloaded: false })] });
  await missing.click('#meeting-more-button');
  await missing.click('#retranscribe-meeting-button');
  await missing.page.waitForFunction(() => document.getElementById('retranscribe-dialog').open);
  assert.equal(await missing.text('#retranscribe-model-copy'), 'Download Parakeet in Settings → Transcription before retranscribing.');
  assert.equal(await missing.evaluate(() => document.getElementById('start-retranscribe-button').disabled), true);
  await missing.click('#cancel-retranscribe-button');
  // The menu item follows the list now, with the same advice as the banner.
  assert.deepEqual(await missing.evaluate(() => {
    const item = document.getElementById('retranscribe-meeting-button');
    return [item.disabled, item.title];
  }), [true, 'Download Parakeet in Settings → Transcription, then retranscribe.']);
  await missing.close();
});

test('retranscribe: the dialog says plainly that hand corrections and speaker names are replaced', async () => {
  const recorded = library().find((m) => m.id === ids.hostile);
  const named = [
    { start_seconds: 0, end_seconds: 2, text: 'Hello all.', speaker: 'You' },
    { start_seconds: 2, end_seconds: 4, text: 'Morning.', speaker: 'Alex' },
    { start_seconds: 4, end_seconds: 6, text: 'Right.', speaker: null },
  ];
  const cases = [
    [named, 'The new transcript replaces the current one: every correction you made by hand and the speaker names (You, Alex) are lost.'],
    [named.map((s) => ({ ...s, speaker: null })), 'The new transcript replaces the current one: every correction you made by hand is lost.'],
    [[], null],
  ];
  for (const [segments, warning] of cases) {
    const ui = await openPage({ answers: { list_meetings: { value: library().map((m) => (m.id === recorded.id ? { ...m, transcript: '' } : m)) },
      get_meeting_transcript_segments: { value: segments }, get_recording_check: { value: null } } });
    await openMeeting(ui, recorded.id);
    await ui.click('#meeting-more-button');
    await ui.click('#retranscribe-meeting-button');
    await ui.page.waitForFunction(() => document.getElementById('retranscribe-dialog').open);
    assert.equal(await ui.visible('#retranscribe-replaced-copy') ? await ui.text('#retranscribe-replaced-copy') : null, warning);
    if (warning && segments[1].speaker) assert.deepEqual(await ui.screenshots('retranscribe-dialog-replaces'), []);
    await ui.close();
  }
});
