// The activity page: background jobs, their badge, cancel, retry and clearing.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, closeBrowser } from './harness.mjs';
import { HOSTILE, ids, library } from './library.mjs';

after(closeBrowser);

const job = (meetingId, status, overrides = {}) => ({
  id: `${meetingId}:transcription`, meeting_id: meetingId, kind: 'transcription', status, error: null,
  created_at: '2026-03-04T08:00:00+00:00', updated_at: '2026-03-04T08:10:00+00:00', ...overrides,
});
const GONE = '99999999-0000-4000-8000-000000000000';
// A busy list: every status, a deleted meeting, an error with markup, and jobs the page never shows.
function busyJobs() {
  const jobs = [
    job(ids.processing, 'running'),
    job(ids.long, 'queued'),
    job(ids.ready, 'completed'),
    job(ids.hostile, 'failed', { error: `Not enough available RAM for transcription. ${HOSTILE}` }),
    job(ids.interrupted, 'interrupted'),
    job(GONE, 'cancelled'),
    job(ids.ready, 'running', { id: `${ids.ready}:speakers`, kind: 'speakers' }),
    job(ids.ready, 'completed', { id: `${ids.ready}:summary:x`, kind: 'summary:x' }),
  ];
  for (let i = 0; i < 22; i += 1) jobs.push(job(`00000000-0000-4000-8000-${String(2000 + i).padStart(12, '0')}`, 'completed'));
  return jobs;
}
const rows = (ui, list) => ui.evaluate((id) => Array.from(document.querySelectorAll(`#${id} .job-row`)).map((r) => ({
  title: r.querySelector('.job-title').textContent, line: r.querySelector('.job-line').textContent,
  note: r.querySelector('.job-note')?.textContent ?? null, error: r.querySelector('.job-error')?.textContent ?? null,
  buttons: Array.from(r.querySelectorAll('.job-actions button')).map((b) => b.textContent),
  attention: r.classList.contains('needs-attention'), bar: r.querySelector('.progress-bar')?.style.width ?? null,
})), list);
const badge = (ui) => ui.evaluate(() => ({
  hidden: document.getElementById('jobs-badge').classList.contains('hidden'), text: document.getElementById('jobs-badge').textContent,
  label: document.getElementById('open-jobs-button').getAttribute('aria-label'),
}));

test('no jobs: both empty texts, no badge, nothing to clear', async () => {
  const ui = await openPage();
  await ui.click('#open-jobs-button');
  await ui.settle();
  assert.equal(await ui.text('#jobs-list'), 'Nothing is running. New transcriptions show up here.');
  assert.equal(await ui.text('#jobs-finished-list'), 'Finished work is listed here until you clear it.');
  assert.deepEqual(await badge(ui), { hidden: true, text: '', label: 'Activity' });
  assert.equal(await ui.visible('#clear-finished-jobs-button'), false);
  await ui.close();
});

test('a busy list: rows for every status, live percent from progress events, a deleted meeting titled "Meeting"', async () => {
  const ui = await openPage({ answers: { list_meetings: { value: library() }, list_processing_jobs: { value: busyJobs() } } });
  assert.deepEqual(await badge(ui), { hidden: false, text: '2', label: 'Activity, 2 running' });
  await ui.click('#open-jobs-button');
  await ui.settle();
  const running = await rows(ui, 'jobs-list');
  assert.deepEqual(running.map((r) => [r.line, r.buttons, r.bar]), [
    ['Transcription · Running…', ['Cancel'], null],
    ['Transcription · Queued', ['Cancel'], null],
  ]);
  assert.equal(running[0].title, library()[1].title);
  const finished = await rows(ui, 'jobs-finished-list');
  assert.equal(finished.length, 26);
  assert.deepEqual(finished.slice(0, 4), [
    { title: 'Weekly sync', line: 'Transcription · Done', note: null, error: null, buttons: [], attention: false, bar: null },
    { title: HOSTILE, line: 'Transcription · Failed', note: 'Stopped. The audio is saved; retry when you are ready.',
      error: `Not enough available RAM for transcription. ${HOSTILE}`, buttons: ['Retry'], attention: true, bar: null },
    { title: 'Customer call (interrupted)', line: 'Transcription · Interrupted', note: 'Stopped. The audio is saved; retry when you are ready.',
      error: null, buttons: ['Restart'], attention: true, bar: null },
    { title: 'Meeting', line: 'Transcription · Cancelled', note: 'Cancelled. The audio is saved; retry when you are ready.',
      error: null, buttons: ['Retry'], attention: true, bar: null },
  ]);
  assert.equal(await ui.evaluate(() => window.__pwned), undefined);
  assert.equal(await ui.visible('#clear-finished-jobs-button'), true);

  await ui.emit('meeting-processing-progress', { meetingId: ids.processing, phase: 'transcribing', processedSeconds: 426, totalSeconds: 1000 });
  await ui.settle();
  const [first] = await rows(ui, 'jobs-list');
  assert.equal(first.line, 'Transcription · Running… · 43%');
  assert.equal(first.bar, '42.6%');
  assert.deepEqual(await ui.screenshots('activity'), []);

  // The deleted meeting's title does nothing.
  await ui.click('#jobs-finished-list .job-row:nth-child(4) .job-title');
  await ui.settle();
  assert.equal(await ui.evaluate(() => document.body.dataset.page), 'activity');
  // A listed one opens its meeting.
  await ui.click('#jobs-finished-list .job-row:nth-child(1) .job-title');
  await ui.page.waitForFunction(() => document.body.dataset.page === 'meetings');
  assert.equal(await ui.evaluate(() => document.getElementById('meeting-title').value), 'Weekly sync');
  await ui.close();
});

test('only failed and interrupted finished jobs: nothing to clear', async () => {
  const ui = await openPage({ answers: { list_meetings: { value: library() },
    list_processing_jobs: { value: [job(ids.hostile, 'failed'), job(ids.interrupted, 'interrupted')] } } });
  await ui.click('#open-jobs-button');
  await ui.settle();
  assert.equal(await ui.visible('#clear-finished-jobs-button'), false);
  assert.equal(await ui.text('#jobs-list'), 'Nothing is running. New transcriptions show up here.');
  await ui.close();
});

test('cancel, retry and restart act on the job\'s meeting and reload the list; failures say which action failed', async () => {
  const ui = await openPage({
    answers: {
      list_meetings: { value: library() },
      list_processing_jobs: { value: [job(ids.processing, 'running'), job(ids.hostile, 'failed'), job(ids.interrupted, 'interrupted')] },
      cancel_meeting_processing: [{ error: 'The worker is gone' }, { value: true }],
      get_meeting_transcript_segments: { value: [] },
      retry_meeting_processing: [{ error: 'Parakeet is not downloaded' }, { value: { ...library()[5], status: 'ready' } }],
    },
  });
  await ui.click('#open-jobs-button');
  await ui.settle();
  const before = (await ui.calls('list_processing_jobs')).length;
  await ui.click('#jobs-list [data-job-action="cancel"]');
  await ui.settle();
  assert.equal((await ui.toast()).error, 'Could not cancel that job: The worker is gone');
  await ui.click('#dismiss-toast');
  await ui.click('#jobs-list [data-job-action="cancel"]');
  await ui.settle();
  assert.deepEqual((await ui.calls('cancel_meeting_processing')).map((c) => c.args), [{ id: ids.processing }, { id: ids.processing }]);
  assert.equal((await ui.calls('list_processing_jobs')).length, before + 2);

  // Retry opens the meeting first; the backend's refusal reaches the toast.
  await ui.click('#jobs-finished-list [data-job-action="retry"]');
  await ui.page.waitForFunction(() => document.getElementById('toast-error-message').textContent !== '');
  assert.equal((await ui.toast()).error, 'Parakeet is not downloaded');
  assert.equal(await ui.evaluate(() => document.body.dataset.page), 'meetings');
  await ui.click('#open-jobs-button');
  await ui.settle();
  await ui.click('#dismiss-toast');
  await ui.click('#jobs-finished-list [data-job-action="retry"]:text("Restart")');
  await ui.page.waitForFunction(() => document.getElementById('toast-message').textContent === 'Transcription is ready.');
  assert.deepEqual((await ui.calls('retry_meeting_processing')).map((c) => c.args),
    [{ id: ids.hostile, allowLowMemory: false }, { id: ids.interrupted, allowLowMemory: false }]);
  assert.equal(await ui.evaluate(() => document.getElementById('meeting-title').value), 'Customer call (interrupted)');
  await ui.close();
});

test('clear finished counts what it removed; a failed clear or load leaves a message', async () => {
  const ui = await openPage({
    answers: {
      list_meetings: { value: library() },
      list_processing_jobs: [{ value: [job(ids.ready, 'completed')] }, { value: [job(ids.ready, 'completed')] }, { value: [] }, { value: [] },
        { value: [] }, { error: 'database disk image is malformed' }],
      clear_finished_jobs: [{ value: 1 }, { value: 3 }, { value: 0 }, { error: 'database is locked' }],
    },
  });
  await ui.click('#open-jobs-button');
  await ui.settle();
  await ui.click('#clear-finished-jobs-button');
  await ui.settle();
  assert.equal((await ui.toast()).info, 'Cleared 1 finished job.');
  assert.equal(await ui.visible('#clear-finished-jobs-button'), false);
  const clear = () => ui.evaluate(() => document.getElementById('clear-finished-jobs-button').click());
  for (const expected of ['Cleared 3 finished jobs.', 'Nothing finished to clear.']) {
    await clear();
    await ui.settle();
    assert.equal((await ui.toast()).info, expected);
  }
  await clear();
  await ui.settle();
  assert.equal((await ui.toast()).error, 'Could not clear the job list: database is locked');
  await ui.click('#nav-home');
  await ui.click('#open-jobs-button');
  await ui.settle();
  assert.equal(await ui.text('#jobs-list'), 'Background jobs could not be loaded.');
  assert.equal((await ui.toast()).error, 'Could not load background jobs: database disk image is malformed');
  await ui.close();
});
