// The meetings page: library list, selection, the stage of each kind of meeting, the More
// menu, the player and how the page follows the processing events.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, closeBrowser, meeting } from './harness.mjs';
import { HOSTILE, ids, library, manyMeetings, segments, joined, tracks } from './library.mjs';

after(closeBrowser);

const SEGMENTS = segments(24);
const open = (answers = {}, options = {}) => openPage({
  answers: { list_meetings: { value: library() }, get_meeting_transcript_segments: { value: SEGMENTS }, ...answers }, ...options,
});
const until = (ui, fn, arg) => ui.page.waitForFunction(fn, arg, { timeout: 5000 });
const items = (ui) => ui.evaluate(() => Array.from(document.querySelectorAll('#meeting-list .meeting-group, #meeting-list .meeting-item')).map((e) => (
  e.classList.contains('meeting-group') ? `# ${e.textContent}` : e.querySelector('.meeting-item-title').textContent)));
// The list scrolls on its own; the layout check looks at it from its top.
async function screenshots(ui, name) {
  await ui.evaluate(() => { document.getElementById('meeting-list').scrollTop = 0; });
  return ui.screenshots(name);
}
async function openMeeting(ui, id) {
  if ((await ui.evaluate(() => document.body.dataset.page)) !== 'meetings') await ui.click('#nav-meetings');
  await ui.click(`.meeting-item[data-meeting-id="${id}"]`);
  await until(ui, (i) => document.querySelector(`.meeting-item.active[data-meeting-id="${i}"]`), id);
  await ui.settle();
}

test('the list: total counts, day groups in the backend order, badges of every status, notes marks; hostile titles stay text', async () => {
  const ui = await open();
  await ui.click('#nav-meetings');
  await until(ui, () => document.querySelector('.meeting-item.active'));
  assert.equal(await ui.text('#meeting-count'), '8');
  assert.equal(await ui.text('#meetings-list-count'), '8');
  assert.deepEqual(await items(ui), ['# Today', 'Design review', library()[1].title, 'Weekly sync', '# Yesterday', library()[3].title,
    '# This week', HOSTILE, '# This month', 'Customer call (interrupted)', '# Earlier', 'Retro (audio pruned)', 'Imported interview']);
  const badges = await ui.evaluate(() => Object.fromEntries(Array.from(document.querySelectorAll('.meeting-item')).map((e) => [
    e.dataset.meetingId, [e.querySelector('.status-badge')?.className ?? '', e.querySelector('.status-badge')?.textContent ?? '',
      e.querySelector('.meeting-item-meta').textContent, Boolean(e.querySelector('.notes-mark'))]])));
  assert.deepEqual(badges[ids.recording], ['status-badge tone-live', 'Recording', '09:00 AM · live', false]);
  assert.deepEqual(badges[ids.processing], ['status-badge tone-accent', 'Transcribing', '07:00 AM · 1:02:05', false]);
  assert.deepEqual(badges[ids.ready], ['', '', '06:00 AM · 30:05', true]);
  assert.deepEqual(badges[ids.hostile].slice(0, 2), ['status-badge tone-warm', 'Needs attention']);
  assert.deepEqual(badges[ids.interrupted].slice(0, 2), ['status-badge tone-warm', 'Needs attention']);
  assert.equal(await ui.text(`.meeting-item[data-meeting-id="${ids.ready}"] .notes-mark`), 'Has notes');
  // the recording meeting is skipped when the page opens the first meeting
  assert.equal(await ui.evaluate(() => document.querySelector('.meeting-item.active').dataset.meetingId), ids.processing);
  assert.equal(await ui.evaluate(() => document.querySelector('.meeting-item.active').getAttribute('aria-current')), 'true');
  await openMeeting(ui, ids.hostile);
  assert.equal(await ui.evaluate(() => document.getElementById('meeting-title').value), HOSTILE);
  assert.equal(await ui.evaluate(() => document.querySelectorAll('#page-meetings img, #page-meetings b').length), 0);
  assert.equal(await ui.evaluate(() => window.__pwned), undefined);
  await ui.close();
});

test('filters and search work together; the empty line depends on whether anything narrows the list', async () => {
  const ui = await open();
  await ui.click('#nav-meetings');
  const cases = [
    ['', 'notes', ['Weekly sync']],
    ['', 'highlights', ['Weekly sync']],
    ['BUDGET', 'all', ['Weekly sync', library()[3].title]], // transcript words, any case
    ['revised BY friday', 'all', ['Weekly sync']], // a saved note
    ['ロードマップ', 'all', [library()[3].title]],
    ['<img', 'all', [HOSTILE]],
    ['budget', 'notes', ['Weekly sync']],
    ['no such words', 'all', []],
    ['   ', 'all', null],
  ];
  for (const [query, filter, expected] of cases) {
    await ui.click(`#filter-${filter}`);
    await ui.page.fill('#meeting-search', query);
    const titles = (await items(ui)).filter((t) => !t.startsWith('# '));
    if (expected === null) assert.equal(titles.length, 8, 'blank search keeps every meeting');
    else if (expected.length) assert.deepEqual(titles, expected, `${query} / ${filter}`);
    else assert.equal(await ui.text('#meeting-list'), 'No meetings match.');
    assert.equal(await ui.evaluate((f) => document.getElementById(`filter-${f}`).getAttribute('aria-pressed'), filter), 'true');
    assert.equal(await ui.text('#meeting-count'), '8');
  }
  await ui.page.fill('#meeting-search', '');
  await ui.click('#filter-notes');
  await ui.click('#filter-all');
  assert.equal((await items(ui)).filter((t) => !t.startsWith('# ')).length, 8);
  await ui.close();

  const empty = await openPage();
  await empty.click('#nav-meetings');
  await empty.settle();
  assert.equal(await empty.visible('#meetings-empty'), true);
  assert.equal(await empty.visible('#meetings-layout'), false);
  assert.equal(await empty.text('#meeting-list'), 'Your recorded meetings will collect here.');
  assert.deepEqual(await empty.screenshots('meetings-empty'), []);
  await empty.close();
});

// One row per kind of meeting: what its stage shows.
const STAGES = [
  { id: ids.processing, status: 'Transcribing', cls: 'status-chip processing', tracks: true, textOnly: false, player: false, banner: true,
    retranscribe: [true, ''], model: null },
  { id: ids.ready, status: 'Ready', cls: 'status-chip ready', tracks: true, textOnly: false, player: true, banner: false,
    retranscribe: [false, ''], model: 'Parakeet V3 · High',
    showFilesTip: 'Playback is the mixed track. The microphone and system tracks are stored separately.' },
  { id: ids.long, status: 'Ready', cls: 'status-chip ready', tracks: true, textOnly: false, player: true, banner: false,
    retranscribe: [false, ''], model: 'Parakeet V3 · Medium' },
  { id: ids.hostile, status: 'Audio saved', cls: 'status-chip recorded', tracks: true, textOnly: false, player: true, banner: false,
    retranscribe: [false, ''], model: null },
  { id: ids.interrupted, status: 'Recovered', cls: 'status-chip interrupted', tracks: true, textOnly: false, player: false, banner: false,
    retranscribe: [false, ''], model: null },
  { id: ids.pruned, status: 'Ready', cls: 'status-chip ready', tracks: false, textOnly: true, player: false, banner: false,
    retranscribe: [true, 'The source audio was removed by your storage setting.'], model: 'Parakeet V3', showFilesDisabled: true },
  { id: ids.imported, status: 'Ready', cls: 'status-chip ready', tracks: false, textOnly: false, player: true, banner: false,
    retranscribe: [false, ''], model: 'Parakeet V3', showFilesTip: 'Imported audio. The original file is kept in the meeting folder.' },
];

test('the stage of each kind of meeting: chips, banners, player and the state of the actions', async () => {
  const ui = await open({ get_meeting_transcript_segments: { value: [] } });
  for (const row of STAGES) {
    await openMeeting(ui, row.id);
    const stage = await ui.evaluate(() => ({
      status: document.getElementById('meeting-status').textContent,
      cls: document.getElementById('meeting-status').className,
      tracks: !document.getElementById('meeting-tracks').classList.contains('hidden'),
      textOnly: !document.getElementById('meeting-text-only').classList.contains('hidden'),
      notice: !document.getElementById('audio-removed-notice').classList.contains('hidden'),
      player: !document.getElementById('playback-row').classList.contains('hidden'),
      src: document.getElementById('meeting-audio').getAttribute('src'),
      banner: !document.getElementById('processing-banner').classList.contains('hidden'),
      retranscribe: [document.getElementById('retranscribe-meeting-button').disabled, document.getElementById('retranscribe-meeting-button').title],
      model: document.getElementById('meeting-model').classList.contains('hidden') ? null : document.getElementById('meeting-model').textContent,
      showFiles: [document.getElementById('show-audio-files-button').disabled, document.getElementById('show-audio-files-button').title],
      duration: document.getElementById('meeting-duration').textContent,
      durationShown: !document.getElementById('meeting-duration').classList.contains('hidden'),
    }));
    const m = library().find((x) => x.id === row.id);
    assert.equal(stage.status, row.status, row.id);
    assert.equal(stage.cls, row.cls);
    assert.equal(stage.tracks, row.tracks);
    assert.equal(stage.textOnly, row.textOnly);
    // A text-only meeting has no audio whose length a chip could show.
    assert.equal(stage.durationShown, !row.textOnly, row.id);
    assert.equal(stage.notice, row.textOnly);
    assert.equal(stage.player, row.player);
    assert.equal(stage.src, row.player ? `asset://localhost${m.mixed_audio_path.split('/').map(encodeURIComponent).join('/')}` : null);
    assert.equal(stage.banner, row.banner);
    assert.deepEqual(stage.retranscribe, row.retranscribe);
    assert.equal(stage.model, row.model);
    assert.equal(stage.duration, `${{ 3725: '1:02:05', 1805: '30:05', 10800: '3:00:00', 600: '10:00', 420: '7:00', 2400: '40:00', 900: '15:00' }[m.duration_seconds]} audio`);
    if (row.showFilesTip) assert.deepEqual(stage.showFiles, [false, row.showFilesTip]);
    if (row.showFilesDisabled) assert.equal(stage.showFiles[0], true);
    assert.deepEqual(await screenshots(ui, `meeting-${m.status}-${row.id.slice(-1)}`), []);
  }
  await ui.close();
});

test('a pruned meeting hides the audio-removed notice when audio is deleted after transcripts by choice; its transcript shows as paragraphs', async () => {
  const ui = await open({ get_meeting_transcript_segments: { error: 'Failed to load transcript segments: disk I/O error' },
    get_settings: { value: { theme: 'system', model: 'parakeet-tdt-0.6b-v3', delete_audio_after_transcript: true } } });
  await openMeeting(ui, ids.pruned);
  assert.equal(await ui.visible('#meeting-text-only'), true);
  assert.equal(await ui.visible('#audio-removed-notice'), false);
  assert.deepEqual(await ui.evaluate(() => Array.from(document.querySelectorAll('#transcript-body .transcript-paragraph')).map((p) => p.textContent)),
    ['First point. Second point.']);
  assert.equal((await ui.toast()).error, '', 'a failed segment load is silent');
  await ui.close();
});

test('the More menu: focus moves through enabled items and wraps, Escape returns to the button, a press outside closes it', async () => {
  const ui = await open();
  await openMeeting(ui, ids.pruned);
  await ui.click('#meeting-more-button');
  assert.equal(await ui.visible('#meeting-more-menu'), true);
  assert.equal(await ui.evaluate(() => document.getElementById('meeting-more-button').getAttribute('aria-expanded')), 'true');
  const focused = () => ui.evaluate(() => document.activeElement.id);
  assert.equal(await focused(), 'edit-prompts-button', 'Retranscribe and Show audio files are disabled');
  await ui.page.keyboard.press('ArrowDown');
  assert.equal(await focused(), 'delete-meeting-button');
  await ui.page.keyboard.press('ArrowDown');
  assert.equal(await focused(), 'edit-prompts-button');
  await ui.page.keyboard.press('ArrowUp');
  assert.equal(await focused(), 'delete-meeting-button');
  // the open menu lies over the stage by design; everything else must be clear
  const MENU = ['Retranscribe…', 'Show audio files', 'Edit prompts…', 'Delete meeting…', 'menu-item'];
  assert.deepEqual((await screenshots(ui, 'meeting-more-menu')).filter((p) => !MENU.some((t) => p.includes(t))), []);
  await ui.page.keyboard.press('Escape');
  assert.equal(await ui.visible('#meeting-more-menu'), false);
  assert.equal(await focused(), 'meeting-more-button');
  await ui.click('#meeting-more-button');
  await ui.page.mouse.click(700, 500);
  assert.equal(await ui.visible('#meeting-more-menu'), false);
  await ui.click('#meeting-more-button');
  await ui.click('#nav-home');
  assert.equal(await ui.visible('#meeting-more-menu'), false);
  await ui.close();
});

test('Show audio files opens the folder of the first present track; a failure shows its text', async () => {
  const ui = await open({ open_meeting_folder: [{ value: null }, { error: 'No folder <here>' }] });
  await openMeeting(ui, ids.imported);
  await ui.click('#meeting-more-button');
  await ui.click('#show-audio-files-button');
  await openMeeting(ui, ids.interrupted);
  await ui.click('#meeting-more-button');
  await ui.click('#show-audio-files-button');
  await until(ui, () => document.getElementById('toast-error-message').textContent);
  assert.deepEqual((await ui.calls('open_meeting_folder')).map((c) => c.args.path),
    [library()[7].mixed_audio_path, library()[5].microphone_path]);
  assert.equal((await ui.toast()).error, 'No folder <here>');
  await ui.close();
});

test('the speed button steps 1, 1.25, 1.5, 2 and back, and the speed is kept across meetings', async () => {
  const ui = await open();
  await openMeeting(ui, ids.ready);
  const seen = [];
  for (let i = 0; i < 5; i += 1) {
    seen.push(await ui.evaluate(() => [document.getElementById('playback-speed-button').textContent,
      document.getElementById('playback-speed-button').getAttribute('aria-label'), document.getElementById('meeting-audio').playbackRate]));
    await ui.click('#playback-speed-button');
  }
  assert.deepEqual(seen, [['1×', 'Playback speed 1×', 1], ['1.25×', 'Playback speed 1.25×', 1.25], ['1.5×', 'Playback speed 1.5×', 1.5],
    ['2×', 'Playback speed 2×', 2], ['1×', 'Playback speed 1×', 1]]);
  await openMeeting(ui, ids.imported);
  assert.deepEqual(await ui.evaluate(() => [document.getElementById('meeting-audio').playbackRate, document.getElementById('meeting-audio').defaultPlaybackRate]), [1.25, 1.25]);
  await ui.close();
});

test('processing events: progress, its badge and bar, phases, provisional segments, error and cancellation', async () => {
  const ui = await open();
  await openMeeting(ui, ids.processing);
  const badge = () => ui.text(`.meeting-item[data-meeting-id="${ids.processing}"] .status-badge`);
  const copy = () => ui.text('#processing-copy');
  const announced = () => ui.text('#processing-announcement');
  assert.equal(await copy(), 'Preparing this meeting…');
  assert.equal(await badge(), 'Transcribing');

  await ui.emit('meeting-processing-progress', { meetingId: ids.processing, phase: 'transcribing', processedSeconds: 10, totalSeconds: 0 });
  assert.equal(await badge(), 'Transcribing 4%');
  assert.equal(await ui.evaluate(() => document.getElementById('processing-progress-bar').style.width), '4%');
  assert.equal(await copy(), 'Transcribed 0:10 of 0:00…');
  assert.equal(await announced(), 'Transcribing saved audio.');

  await ui.emit('meeting-processing-progress', { phase: 'mixing', processedSeconds: 65, totalSeconds: 3725 }); // no meeting id
  assert.equal(await badge(), 'Transcribing 1%');
  assert.equal(await copy(), 'Balancing 1:05 of both source tracks…');
  assert.equal(await announced(), 'Preparing saved audio.');
  await ui.emit('meeting-processing-progress', { meetingId: ids.processing, phase: 'transcribing_sources', processedSeconds: 1862.5, totalSeconds: 3725 });
  assert.equal(await badge(), 'Transcribing 50%');
  assert.equal(await copy(), 'Checking the original audio tracks for speech… 31:02 of 1:02:05');
  await ui.emit('meeting-processing-progress', { meetingId: ids.processing, phase: 'paused' });
  assert.equal(await copy(), 'Paused while you record — resumes when the meeting ends…');
  assert.equal(await badge(), 'Transcribing 50%', 'a pause changes nothing else');
  assert.equal(await announced(), 'Transcription paused while recording.');
  await ui.emit('meeting-processing-progress', { meetingId: ids.processing, phase: 'transcribing', processedSeconds: 9000, totalSeconds: 3725 });
  assert.equal(await ui.evaluate(() => document.getElementById('processing-progress-bar').style.width), '100%');

  for (const [phase, text, announcement] of [
    ['stopping_audio', 'Closing the microphone and system-audio tracks…', 'Recording stopped. Closing audio files.'],
    ['waiting_for_processing', 'Waiting for the file import to finish — this meeting is next…', 'Waiting for the previous transcription. Your audio is saved.'],
    ['finalized', 'Audio tracks closed. Preparing the final transcript…', 'Audio saved. Preparing the transcript.'],
  ]) {
    await ui.emit('meeting-finalization-progress', { meetingId: null, phase });
    assert.equal(await copy(), text);
    assert.equal(await announced(), announcement);
  }
  // events about another meeting leave the banner alone
  await ui.emit('meeting-finalization-progress', { meetingId: ids.ready, phase: 'stopping_audio' });
  assert.equal(await copy(), 'Audio tracks closed. Preparing the final transcript…');

  await ui.emit('meeting-transcript-segment', { meetingId: ids.processing, segment: { start_seconds: 0, end_seconds: 4.2, text: HOSTILE, speaker: null } });
  await ui.emit('meeting-transcript-segment', { meetingId: ids.processing, segment: { start_seconds: 4.2, end_seconds: 75, text: 'Second <line>', speaker: 'Speaker <1>' } });
  await ui.emit('meeting-transcript-segment', { meetingId: ids.ready, segment: { start_seconds: 0, end_seconds: 1, text: 'elsewhere', speaker: null } });
  assert.equal(await ui.evaluate(() => document.querySelector('#transcript-body .transcript-empty')), null);
  assert.deepEqual(await ui.evaluate(() => Array.from(document.querySelectorAll('#transcript-body .transcript-live-segment')).map((e) => (
    e.tagName === 'P' ? [e.textContent] : [e.querySelector('.turn-time').textContent, e.querySelector('.turn-speaker').textContent, e.querySelector('.turn-text').textContent]))),
  [[HOSTILE], ['0:04', 'Speaker <1>', 'Second <line>']]);
  assert.equal(await copy(), 'Transcribed 1:15 of the meeting…');
  assert.deepEqual(await screenshots(ui, 'meeting-processing-live-segments'), []);

  await ui.emit('meeting-processing-error', { meetingId: ids.processing });
  assert.equal((await ui.toast()).error, 'The audio was saved, but transcription could not finish.');
  assert.equal(await announced(), 'The audio was saved, but transcription could not finish.');
  // the list follows with the meeting-state-changed that accompanies the failure

  await ui.answer('list_meetings', { value: library().map((m) => (m.id === ids.processing ? { ...m, status: 'recorded' } : m)) });
  await ui.emit('meeting-processing-cancelled', { meetingId: ids.processing, message: 'not shown' });
  assert.equal((await ui.toast()).info, 'Transcription cancelled. The source audio is safe.');
  assert.equal(await announced(), 'Transcription cancelled. The source audio is safe.');
  await until(ui, () => document.getElementById('meeting-status').textContent === 'Audio saved');
  assert.equal(await badge(), 'Needs attention');
  await ui.close();
});

test('a meeting deleted elsewhere while open: the next refresh moves the stage to the first meeting and its failed edits change nothing', async () => {
  const ui = await open({ update_transcript_segment: { error: 'That transcript segment changed before it could be saved' } });
  await openMeeting(ui, ids.ready);
  const gone = library().filter((m) => m.id !== ids.ready);
  await ui.answer('list_meetings', { value: gone });
  // an edit sent before the page knows: refused, the turn keeps its text
  await ui.click('#transcript-body .speaker-turn[data-segment-index="1"] .turn-edit');
  await ui.page.fill('#transcript-body .segment-text-input', 'Changed words');
  await ui.click('#transcript-body [data-action="save-edit"]');
  await until(ui, () => document.getElementById('toast-error-message').textContent);
  assert.equal((await ui.toast()).error, 'Could not update transcript: That transcript segment changed before it could be saved');
  assert.equal(await ui.evaluate(() => document.querySelector('.segment-text-input').disabled), false);
  // an event about another meeting refreshes quietly and finds the selection gone
  const before = (await ui.calls('get_meeting_transcript_segments')).length;
  await ui.emit('meeting-state-changed', { ...library()[4], title: 'Renamed elsewhere' });
  await ui.clock.runFor(1000);
  await until(ui, (id) => document.querySelector(`.meeting-item.active[data-meeting-id="${id}"]`), ids.recording);
  assert.equal(await ui.evaluate(() => document.querySelector(`.meeting-item[data-meeting-id="${'x'}"]`)), null);
  assert.equal(await ui.evaluate(() => document.getElementById('meeting-title').value), 'Design review');
  const calls = (await ui.calls('get_meeting_transcript_segments')).slice(before);
  assert.deepEqual(calls.map((c) => c.args), [{ id: ids.recording }]);
  assert.equal(await ui.text('#meeting-count'), '7');
  await ui.close();
});

test('an event about another meeting re-renders only the list: an open segment editor on the stage survives', async () => {
  const ui = await open();
  await openMeeting(ui, ids.ready);
  await ui.click('#transcript-body .speaker-turn[data-segment-index="2"] .turn-edit');
  await ui.page.fill('#transcript-body .segment-text-input', 'draft words');
  await ui.emit('meeting-state-changed', { ...library()[4], status: 'ready' });
  await ui.clock.runFor(1000);
  await until(ui, () => window.__qv.calls.filter((c) => c.command === 'list_meetings').length >= 2);
  await ui.settle();
  assert.equal(await ui.evaluate(() => document.querySelector('#transcript-body .segment-text-input')?.value), 'draft words');
  await ui.close();
});

test('meeting events: applied to the list at once, kept over an older list answer, a new meeting placed by its start; one re-list after a burst brings what changed without an event', async () => {
  const ui = await openPage({ answers: { list_meetings: { hold: true }, get_meeting_transcript_segments: { value: SEGMENTS } }, waitForStart: false });
  const titles = () => ui.evaluate(() => Array.from(document.querySelectorAll('#meeting-list .meeting-item-title')).map((e) => e.textContent));
  await ui.page.waitForFunction(() => window.__qv.heldCount('list_meetings') === 1);
  // An event while the start-up list is on its way: the answer, read before it, does not undo it.
  await ui.emit('meeting-state-changed', { ...library()[4], title: 'Renamed during the list' });
  await ui.release('list_meetings', { value: library() });
  await ui.page.waitForFunction(() => document.body.dataset.ready === 'true');
  await ui.click('#nav-meetings');
  await until(ui, () => document.querySelector('.meeting-item.active'));
  assert.equal((await titles())[4], 'Renamed during the list');
  const listed = (await ui.calls('list_meetings')).length;

  // A burst of events: a new meeting between two listed ones, a status change, a rename.
  const fresh = { ...library()[2], id: 'fresh', title: 'Imported just now', started_at: '2026-03-04T06:30:00+00:00', status: 'processing' };
  await ui.answer('list_meetings', { hold: true });
  await ui.emit('meeting-state-changed', fresh);
  await ui.emit('meeting-state-changed', { ...library()[5], status: 'ready' });
  await ui.emit('meeting-state-changed', { ...library()[6], title: 'Renamed again' });
  await ui.settle();
  const shown = await titles();
  assert.equal(await ui.text('#meeting-count'), '9');
  assert.deepEqual(shown.slice(1, 4), [library()[1].title, 'Imported just now', 'Weekly sync']);
  assert.equal(shown[7], 'Renamed again');
  assert.equal((await ui.calls('list_meetings')).length, listed, 'no list per event');

  // A moment later, one list: its answer also holds a change that came without an event.
  await ui.clock.runFor(1000);
  await ui.page.waitForFunction(() => window.__qv.heldCount('list_meetings') === 1);
  const now = [library()[0], library()[1], fresh, ...library().slice(2)].map((m) => ({ ...m }));
  now[3].title = 'Renamed without an event';
  now[5].title = 'Renamed during the list';
  now[6].status = 'ready';
  now[7].title = 'Renamed again';
  await ui.evaluate(([a, b]) => { window.__rows = [a, b].map((id) => document.querySelector(`.meeting-item[data-meeting-id="${id}"]`)); }, [ids.ready, ids.imported]);
  const segmentLoads = (await ui.calls('get_meeting_transcript_segments')).length;
  // (a large answer comes in parts, compared with the page's records as they arrive)
  await ui.items('list_meetings', now.slice(0, 4));
  await ui.items('list_meetings', now.slice(4));
  await ui.release('list_meetings', { value: now });
  await until(ui, () => document.querySelectorAll('#meeting-list .meeting-item-title')[3].textContent === 'Renamed without an event');
  // the changed row is drawn again, an unchanged one stays as it was
  assert.deepEqual(await ui.evaluate(([a, b]) => [a, b].map((id, i) => document.querySelector(`.meeting-item[data-meeting-id="${id}"]`) === window.__rows[i]),
    [ids.ready, ids.imported]), [false, true]);
  // the meeting on the stage did not change: its stage and transcript are left alone
  assert.equal(await ui.evaluate(() => document.querySelector('.meeting-item.active').dataset.meetingId), ids.processing);
  assert.equal((await ui.calls('get_meeting_transcript_segments')).length, segmentLoads);
  await ui.clock.runFor(5000);
  await ui.settle();
  assert.equal((await ui.calls('list_meetings')).length, listed + 1);
  assert.deepEqual(ui.problems, []);
  await ui.close();
});

test('the page follows its own stop: a processing meeting that arrives ready notifies and clears the processing state', async () => {
  const processing = meeting({ id: ids.processing, title: 'Standup <3', status: 'processing', ...tracks(2) });
  const ready = { ...processing, status: 'ready', transcript: joined(SEGMENTS) };
  const ui = await openPage({ focused: false, answers: { list_meetings: [{ value: [processing] }, { value: [ready] }],
    get_meeting_transcript_segments: { value: SEGMENTS } } });
  await openMeeting(ui, ids.processing);
  assert.equal(await ui.visible('#processing-banner'), true);
  await ui.emit('meeting-processing-progress', { meetingId: ids.processing, phase: 'transcribing', processedSeconds: 30, totalSeconds: 60 });
  await ui.emit('meeting-state-changed', ready);
  await until(ui, () => document.querySelectorAll('#transcript-body .speaker-turn').length === 24);
  assert.equal(await ui.visible('#processing-banner'), false);
  assert.equal(await ui.evaluate(() => document.querySelector('.meeting-item .status-badge')), null);
  assert.deepEqual((await ui.shellCalls('notification.send')).map((c) => c.args[0]), [{ title: 'Transcript ready', body: 'Standup <3' }]);
  await ui.close();
});

// The list of a large library holds only the rows near the view; these read what is drawn.
const drawnRows = (ui) => ui.evaluate(() => Array.from(document.querySelectorAll('#meeting-list .meeting-row')).map((r) => ({
  at: Number(r.getAttribute('aria-posinset')), of: Number(r.getAttribute('aria-setsize')),
  label: r.querySelector('.meeting-group')?.textContent ?? null, title: r.querySelector('.meeting-item-title').textContent,
  id: r.querySelector('.meeting-item').dataset.meetingId })));
const scrollListTo = (ui, where) => ui.evaluate((w) => {
  const list = document.getElementById('meeting-list');
  list.scrollTop = w === 'end' ? list.scrollHeight : w * list.scrollHeight;
}, where);
const titleNumber = (title) => Number(/^Meeting (\d+)/.exec(title)[1]);
// Rows drawn are one unbroken run of the list, in its order, each telling its place.
function assertRun(rows, total, number = (row) => titleNumber(row.title)) {
  assert.ok(rows.length > 0);
  rows.forEach((row, i) => {
    assert.equal(row.of, total);
    assert.equal(row.at, rows[0].at + i);
    if (i > 0) assert.equal(number(row), number(rows[i - 1]) + (number(rows[1]) - number(rows[0])));
  });
}

test('a library of 10,000 meetings: the first rows show at once, scrolling draws the later ones, counts and search cover the whole list', async () => {
  const many = manyMeetings(10000);
  const ui = await openPage({ answers: { list_meetings: { value: many }, get_meeting_transcript_segments: { value: [] } } });
  await ui.click('#nav-meetings');
  await until(ui, () => document.querySelector('.meeting-item.active'));
  assert.equal(await ui.text('#meeting-count'), '10000');
  assert.equal(await ui.text('#meetings-list-count'), '10000');
  assert.equal(await ui.evaluate(() => document.getElementById('meeting-list').getAttribute('role')), 'list');
  let rows = await drawnRows(ui);
  assert.ok(rows.length < 150, `${rows.length} rows drawn`);
  assert.deepEqual(rows.slice(0, 2).map((r) => [r.at, r.label, r.title]), [[1, 'Today', 'Meeting 0 · planning'], [2, null, 'Meeting 1 · sync']]);
  assertRun(rows, 10000);
  // the scroll height stands for every row, so the end of the list is reached by scrolling
  assert.ok(await ui.evaluate(() => document.getElementById('meeting-list').scrollHeight) > 10000 * 40);

  await scrollListTo(ui, 0.5);
  await until(ui, () => Array.from(document.querySelectorAll('#meeting-list .meeting-row')).some((r) => Number(r.getAttribute('aria-posinset')) > 4000));
  rows = await drawnRows(ui);
  assertRun(rows, 10000);
  // what is drawn covers the view
  assert.ok(await ui.evaluate(() => {
    const list = document.getElementById('meeting-list').getBoundingClientRect();
    const drawn = Array.from(document.querySelectorAll('#meeting-list .meeting-row')).map((r) => r.getBoundingClientRect());
    return drawn[0].top <= list.top && drawn[drawn.length - 1].bottom >= list.bottom;
  }));
  await scrollListTo(ui, 'end');
  await until(ui, () => document.querySelector('#meeting-list .meeting-row[aria-posinset="10000"]'));
  rows = await drawnRows(ui);
  assertRun(rows, 10000);
  assert.equal(rows.at(-1).title, 'Meeting 9999 · 会議');
  // day labels come only where the group changes: the last one of a library this old is "Earlier"
  assert.deepEqual(rows.filter((r) => r.label !== null), []);

  await ui.page.fill('#meeting-search', '会議');
  await ui.settle();
  assert.equal(await ui.text('#meeting-count'), '10000');
  await scrollListTo(ui, 'end');
  await until(ui, () => document.querySelector('#meeting-list .meeting-row[aria-posinset="2500"]'));
  rows = await drawnRows(ui);
  assertRun(rows, 2500);
  assert.ok(rows.every((r) => r.title.endsWith('会議')));
  assert.equal(rows.at(-1).title, 'Meeting 9999 · 会議');
  await ui.click('#filter-notes');
  assert.equal(await ui.text('#meeting-list'), 'No meetings match.');
  await ui.page.fill('#meeting-search', '');
  await ui.click('#filter-all');
  await scrollListTo(ui, 0);
  await until(ui, () => document.querySelector('#meeting-list .meeting-row[aria-posinset="1"]'));
  assertRun(await drawnRows(ui), 10000);
  await ui.close();
});

test('the window resized: a list scrolled to its end stays there with the same rows, a list scrolled half-way keeps its top row, and the list is never left blank', async () => {
  const many = manyMeetings(3000);
  const ui = await openPage({ answers: { list_meetings: { value: many }, get_meeting_transcript_segments: { value: [] } } });
  await ui.click('#nav-meetings');
  await until(ui, () => document.querySelector('.meeting-item.active'));
  // Every moment the page's script lets go of with no row drawn is counted, and every time the
  // list's box changes size (after the list's own observer has answered it).
  await ui.evaluate(() => {
    const list = document.getElementById('meeting-list');
    window.__blank = 0;
    new MutationObserver(() => { if (!list.querySelector('.meeting-row')) window.__blank += 1; }).observe(list, { childList: true });
    window.__resizes = 0;
    new ResizeObserver(() => { window.__resizes += 1; }).observe(list);
  });
  await until(ui, () => window.__resizes > 0);
  const view = () => ui.evaluate(() => {
    const list = document.getElementById('meeting-list');
    const box = list.getBoundingClientRect();
    const rows = Array.from(list.querySelectorAll('.meeting-row'));
    const top = rows.find((r) => r.getBoundingClientRect().bottom > box.top + 1);
    const last = list.querySelector('.meeting-row[aria-posinset="3000"]');
    return { top: top?.getAttribute('aria-posinset'), keptDrawn: !!window.__kept?.isConnected,
      lastEndsAtBottom: !!last && Math.round(last.getBoundingClientRect().bottom - box.bottom) === 0,
      leftToScroll: Math.round(list.scrollHeight - list.clientHeight - list.scrollTop) };
  });
  // Resized, and the list has heard of it; then a moment for the corrections it makes to settle
  // (what the list did wrong stays wrong, so waiting longer shows nothing more).
  const resize = async (width, height, settled) => {
    const seen = await ui.evaluate(() => window.__resizes);
    await ui.page.setViewportSize({ width, height });
    await until(ui, (n) => window.__resizes > n, seen);
    await ui.page.waitForFunction(settled, null, { timeout: 2000 }).catch(() => {});
  };

  for (const [w, h] of [[900, 620], [1180, 780], [900, 620]]) {
    await scrollListTo(ui, 'end');
    await until(ui, () => document.querySelector('#meeting-list .meeting-row[aria-posinset="3000"]'));
    await ui.evaluate(() => { window.__kept = document.querySelector('#meeting-list .meeting-row[aria-posinset="2999"]'); });
    await resize(w, h, () => {
      const list = document.getElementById('meeting-list');
      const last = list.querySelector('.meeting-row[aria-posinset="3000"]');
      return window.__kept.isConnected && last && list.scrollHeight - list.clientHeight - list.scrollTop < 1
        && Math.abs(last.getBoundingClientRect().bottom - list.getBoundingClientRect().bottom) < 1;
    });
    assert.deepEqual(await view().then(({ keptDrawn, lastEndsAtBottom, leftToScroll }) => ({ keptDrawn, lastEndsAtBottom, leftToScroll })),
      { keptDrawn: true, lastEndsAtBottom: true, leftToScroll: 0 }, `scrolled to the end, resized to ${w}x${h}`);
  }
  for (const [w, h] of [[1180, 780], [900, 620]]) {
    await scrollListTo(ui, 0.4);
    await until(ui, () => {
      const list = document.getElementById('meeting-list');
      const box = list.getBoundingClientRect();
      const top = Array.from(list.querySelectorAll('.meeting-row')).find((r) => r.getBoundingClientRect().bottom > box.top + 1);
      return Math.abs(Number(top?.getAttribute('aria-posinset')) - 1200) < 300;
    });
    const before = (await view()).top;
    await ui.evaluate((top) => { window.__top = top; }, before);
    await resize(w, h, () => {
      const list = document.getElementById('meeting-list');
      const box = list.getBoundingClientRect();
      const top = Array.from(list.querySelectorAll('.meeting-row')).find((r) => r.getBoundingClientRect().bottom > box.top + 1);
      return top?.getAttribute('aria-posinset') === window.__top;
    });
    assert.equal((await view()).top, before, `scrolled half-way, resized to ${w}x${h}`);
  }
  assert.equal(await ui.evaluate(() => window.__blank), 0);
  await ui.close();
});

test('keys and selection reach rows that were not drawn: End, arrows, Home, Enter; the selection survives scrolling away and back', async () => {
  const many = manyMeetings(3000);
  const ui = await openPage({ answers: { list_meetings: { value: many }, get_meeting_transcript_segments: { value: [] } } });
  await ui.click('#nav-meetings');
  await until(ui, () => document.querySelector('.meeting-item.active'));
  const focused = () => ui.evaluate(() => document.activeElement?.closest?.('.meeting-row')?.getAttribute('aria-posinset') ?? document.activeElement?.id);
  await ui.page.focus('#meeting-list .meeting-item');
  await ui.page.keyboard.press('End');
  await until(ui, () => document.activeElement?.closest?.('.meeting-row')?.getAttribute('aria-posinset') === '3000');
  await ui.page.keyboard.press('ArrowUp');
  assert.equal(await focused(), '2999');
  await ui.page.keyboard.press('Enter');
  await until(ui, (id) => document.querySelector(`.meeting-item.active[data-meeting-id="${id}"]`), many[2998].id);
  await ui.settle();
  assert.equal(await ui.evaluate(() => document.getElementById('meeting-title').value), many[2998].title);
  assert.equal(await focused(), '2999');
  await ui.page.keyboard.press('ArrowDown');
  await ui.page.keyboard.press('ArrowDown');
  assert.equal(await focused(), '3000');
  // Tab moves on through the rows as the browser scrolls them into view
  await ui.page.keyboard.press('Home');
  assert.equal(await focused(), '1');
  for (let i = 0; i < 30; i += 1) await ui.page.keyboard.press('Tab');
  assert.equal(await focused(), '31');
  // scrolled far away, the focused row leaves the document and the list keeps the focus
  await scrollListTo(ui, 0.5);
  await until(ui, () => !document.querySelector('#meeting-list .meeting-row[aria-posinset="31"]'));
  assert.equal(await focused(), 'meeting-list');
  await scrollListTo(ui, 'end');
  await until(ui, (id) => document.querySelector(`.meeting-item.active[data-meeting-id="${id}"]`), many[2998].id);
  assert.equal(await ui.evaluate(() => document.querySelectorAll('#meeting-list .meeting-item.active[aria-current="true"]').length), 1);
  await ui.close();
});

test('a meeting event on a large library redraws only the row that changed: scroll position, selection and the other rows stay', async () => {
  const many = manyMeetings(3000);
  const ui = await openPage({ answers: { list_meetings: { value: many }, get_meeting_transcript_segments: { value: [] } } });
  await ui.click('#nav-meetings');
  await until(ui, () => document.querySelector('.meeting-item.active'));
  await scrollListTo(ui, 0.3);
  await until(ui, () => Array.from(document.querySelectorAll('#meeting-list .meeting-row')).some((r) => Number(r.getAttribute('aria-posinset')) > 800));
  const rows = await drawnRows(ui);
  const [other, selected, changed] = [rows[8], rows[10], rows[12]];
  await ui.click(`.meeting-item[data-meeting-id="${selected.id}"]`);
  await until(ui, (id) => document.querySelector(`.meeting-item.active[data-meeting-id="${id}"]`), selected.id);
  const before = await ui.evaluate(([keep]) => {
    window.__kept = document.querySelector(`.meeting-item[data-meeting-id="${keep}"]`);
    window.__recent = document.querySelector('#home-recent-list .recent-row');
    return [document.getElementById('meeting-list').scrollTop, window.__kept.getBoundingClientRect().top];
  }, [other.id]);
  const update = { ...many[changed.at - 1], status: 'processing', title: 'Renamed while processing' };
  await ui.answer('list_meetings', { value: many.map((m) => (m.id === update.id ? update : m)) });
  const lists = (await ui.calls('list_meetings')).length;
  await ui.emit('meeting-state-changed', update);
  await until(ui, (id) => document.querySelector(`.meeting-item[data-meeting-id="${id}"] .meeting-item-title`)?.textContent === 'Renamed while processing', update.id);
  // The list that follows the event brings the same records: nothing more is drawn.
  await ui.clock.runFor(1000);
  await until(ui, (n) => window.__qv.calls.filter((c) => c.command === 'list_meetings').length > n, lists);
  await ui.settle();
  assert.equal(await ui.text(`.meeting-item[data-meeting-id="${update.id}"] .status-badge`), 'Transcribing');
  assert.deepEqual(await ui.evaluate(([keep]) => [
    [document.getElementById('meeting-list').scrollTop, window.__kept.getBoundingClientRect().top],
    document.querySelector(`.meeting-item[data-meeting-id="${keep}"]`) === window.__kept,
    document.querySelector('#home-recent-list .recent-row') === window.__recent,
    document.querySelector('.meeting-item.active').dataset.meetingId,
  ], [other.id]), [before, true, true, selected.id]);
  await ui.close();
});

test('during a recording its meeting opens the recording page and "New meeting" is disabled; a focused title is never overwritten', async () => {
  const ui = await open({ is_meeting_recording: { value: true } });
  await until(ui, () => document.body.dataset.page === 'recording');
  await ui.click('#nav-meetings');
  await until(ui, () => document.querySelector('.meeting-item.active'));
  assert.equal(await ui.evaluate(() => document.querySelector('.meeting-item.active').dataset.meetingId), ids.processing);
  assert.deepEqual(await ui.evaluate(() => ['meetings-new-button', 'meetings-empty-new-button'].map((id) => document.getElementById(id).disabled)), [true, true]);
  await ui.click(`.meeting-item[data-meeting-id="${ids.recording}"]`);
  await until(ui, () => document.body.dataset.page === 'recording');

  await openMeeting(ui, ids.ready);
  await ui.page.focus('#meeting-title');
  await ui.page.keyboard.press('End');
  await ui.page.keyboard.type(' (draft)');
  await ui.answer('list_meetings', { value: library().map((m) => (m.id === ids.ready ? { ...m, title: 'Renamed by the backend' } : m)) });
  await ui.emit('meeting-state-changed', { ...library()[2], title: 'Renamed by the backend' });
  await until(ui, (id) => document.querySelector(`.meeting-item[data-meeting-id="${id}"] .meeting-item-title`).textContent === 'Renamed by the backend', ids.ready);
  assert.equal(await ui.evaluate(() => document.getElementById('meeting-title').value), 'Weekly sync (draft)');
  await ui.close();
});
