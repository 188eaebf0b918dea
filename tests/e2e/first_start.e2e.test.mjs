// The first start of the real program, as a user goes through it with the page's own buttons:
// the setup dialog opens on a fresh home, the speech model is downloaded from a loopback HTTPS
// server while the other steps go on, setup is finished, a meeting is recorded from the home page
// with speech on both tracks, and after the stop it is transcribed with the downloaded model and
// listed on the meetings page.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { after, before, test } from 'node:test';

import { httpsServer, makeModelFolder, sha256, stopAppAndServer } from './download_server.mjs';
import { READ_METERS, skipReason, startApp, waitFor } from './harness.mjs';

const run = promisify(execFile);
const skip = skipReason() ?? (process.env.PULSE_SERVER ? null : 'no PULSE_SERVER (see scripts/services.sh)');
if (skip) {
  console.log(`skipped: ${skip}`);
  process.exit(77);
}

const ARCHIVE = '/primary/parakeet-v3-int8.tar.gz';
let work;
let server;
let app;
let gate;

const text = (id) => app.execute('return document.getElementById(arguments[0]).textContent.trim();', [id]);
const hidden = (id) => app.execute('return document.getElementById(arguments[0]).classList.contains("hidden");', [id]);
const dialogOpen = (id) => app.execute('return document.getElementById(arguments[0]).open;', [id]);
const pageName = () => app.execute('return document.body.dataset.page;');
// A click on an enabled button, as a user makes it: a real pointer press at its centre.
const click = (id) => app.clickId(id);

before(async () => {
  work = mkdtempSync(join(tmpdir(), 'quorvane-first-start-e2e-'));
  server = await httpsServer(work);
  await makeModelFolder(join(work, 'int8', 'parakeet-v3-int8'), false);
  const archive = join(server.root, ARCHIVE);
  await run('mkdir', ['-p', join(server.root, 'primary')]);
  await run('tar', ['-czf', archive, '-C', join(work, 'int8'), 'parakeet-v3-int8']);
  const sources = join(work, 'download_sources.json');
  writeFileSync(sources, JSON.stringify({
    update_origin: server.origin,
    medium_archive: { sha256: sha256(archive), sources: [server.origin + ARCHIVE] },
    page_connect_sources: [],
  }));
  // The download holds after its first bytes until the gate file exists, so that the steps taken
  // meanwhile are seen with the download still running.
  gate = join(work, 'go-on');
  server.setRules({ [ARCHIVE]: { pause_after: 1000, gate } });
  app = await startApp({ env: { QUORVANE_DOWNLOAD_SOURCES: sources, QUORVANE_CA_FILE: server.cert } });
  // Transcribing on a busy two-core machine can outlast WebDriver's default 30 s.
  await app.request('POST', `/session/${app.sessionId}/timeouts`, { script: 180000 });
});

after(() => stopAppAndServer(app, server, work));

test('setup opens at the first start and downloads the speech model while the other steps go on', async () => {
  await waitFor('start-up', () => app.execute('return document.body.dataset.ready === "true";'), 30000);
  await waitFor('the setup dialog', () => dialogOpen('onboarding-dialog'));
  assert.equal(await text('onboarding-step-label'), 'Step 1 of 3 · Transcription quality');
  assert.equal(await text('sidebar-model-line'), 'Parakeet not downloaded');
  // The medium model is offered first and chosen.
  const cards = await app.execute(`return Array.from(document.querySelectorAll('#onboarding-model-options input'))
    .map((input) => ({ id: input.id, checked: input.checked }));`);
  assert.deepEqual(cards[0], { id: 'onboarding-model-medium', checked: true });
  assert.equal(await text('finish-onboarding-button'), 'Download and continue');

  await click('finish-onboarding-button');
  await waitFor('the audio step', async () => (await text('onboarding-step-label')) === 'Step 2 of 3 · Audio access');
  await waitFor('the first bytes', () => server.requests().some((r) => r.path === ARCHIVE));
  // While the download runs, the side of the dialog shows it.
  await waitFor('the download status', async () => !(await hidden('onboarding-download-status'))
    && (await text('onboarding-download-text')).startsWith('Downloading'));
  assert.equal(await text('sidebar-model-line'), 'Downloading Parakeet…');
  assert.equal(await text('finish-onboarding-button'), 'Continue');

  await click('finish-onboarding-button');
  await waitFor('the last step', async () => (await text('onboarding-step-label')) === 'Step 3 of 3 · Try it');
  assert.equal(await text('finish-onboarding-button'), 'Finish without a test');
  assert.equal(await app.execute('return document.getElementById("onboarding-step-0").classList.contains("done");'), false);

  writeFileSync(gate, '');
  await waitFor('the model on this device', async () => (await text('sidebar-model-line')) === 'Parakeet V3 · installed',
    120000, 200);
  await waitFor('the download status to go', () => hidden('onboarding-download-status'));
  assert.equal(await app.execute('return document.getElementById("onboarding-step-0").classList.contains("done");'), true);
  const models = await app.invoke('list_models', {});
  assert.equal(models.ok, true);
  assert.equal(models.value.find((m) => m.id === 'parakeet-tdt-0.6b-v3').downloaded, true);
  const settings = await app.invoke('get_settings', {});
  assert.equal(settings.value.model, 'parakeet-tdt-0.6b-v3');

  await click('finish-onboarding-button');
  await waitFor('the setup dialog to close', async () => !(await dialogOpen('onboarding-dialog')));
  assert.equal(await app.execute('return localStorage.getItem("quorvane-onboarding-v1");'), 'complete');
  assert.equal(await pageName(), 'home');
});

test('a meeting recorded from the home page is transcribed with the downloaded model', async () => {
  const voice = join(work, 'voice.wav');
  await run('espeak-ng', ['-s', '150', '-w', voice, 'Good morning everyone, this is the weekly planning call.']);
  await click('empty-start-button');
  await waitFor('the consent reminder', () => dialogOpen('recording-consent-dialog'));
  await click('recording-consent-accept');
  await waitFor('the recording console', async () => (await pageName()) === 'recording', 30000);
  const playing = Promise.all([
    run('paplay', ['-d', 'micsink', voice]),
    run('paplay', ['-d', 'spk', voice]),
  ]);
  await waitFor('sound on both tracks', async () => {
    const state = await app.execute(READ_METERS);
    return state.mic === 'Sound detected' && state.system === 'Sound detected' && state.bars.some((h) => h > 10);
  }, 30000, 100);
  await playing;
  await click('stop-meeting-button');
  await waitFor('the stop to finish', async () => (await text('home-record-button-label')) === 'Start recording', 180000, 200);
  assert.equal(await pageName(), 'meetings');

  const meetings = await app.invoke('list_meetings', {});
  assert.equal(meetings.ok, true);
  assert.equal(meetings.value.length, 1);
  const [meeting] = meetings.value;
  assert.equal(meeting.status, 'ready', meeting.processing_error ?? '');
  const segments = await app.invoke('get_meeting_transcript_segments', { id: meeting.id });
  assert.equal(segments.ok, true);
  assert.ok(segments.value.length > 0);
  // The meetings page lists it, and no error was shown on the way.
  const listed = await waitFor('the meeting in the list', () => app.execute(
    'return Array.from(document.querySelectorAll("#meeting-list .meeting-item")).map((b) => b.dataset.meetingId);'));
  assert.deepEqual(listed, [String(meeting.id)]);
  // It is the meeting shown, with its transcript turns.
  const turns = await waitFor('the transcript on the page', () => app.execute(`
    const turns = Array.from(document.querySelectorAll('#transcript-body [data-segment-index]'));
    return turns.length ? turns.map((t) => t.querySelector('.turn-text')?.textContent.trim()) : null;`));
  assert.deepEqual(turns, segments.value.map((s) => s.text.trim()));
  assert.equal(await text('toast-error-message'), '');
});
