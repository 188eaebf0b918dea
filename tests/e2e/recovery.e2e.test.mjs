// A recording cut short by a crash of the program: after the restart the page shows the meeting
// as recovered, and its retry transcribes the saved tracks.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { after, before, test } from 'node:test';

import { installModels, programPid, restartIn, skipReason, sleep, startApp, waitFor } from './harness.mjs';

const run = promisify(execFile);
const skip = skipReason() ?? (process.env.PULSE_SERVER ? null : 'no PULSE_SERVER (see scripts/services.sh)');
if (skip) {
  console.log(`skipped: ${skip}`);
  process.exit(77);
}

let app;
let again;

before(async () => {
  app = await startApp();
  await installModels(app.environment);
});
after(async () => {
  await again?.stop();
  await app?.stop();
});

const closeGuide = async (session) => {
  await waitFor('start-up', () => session.execute('return document.body.dataset.ready === "true";'), 60000);
  if (await session.execute('return document.getElementById("onboarding-dialog").open;')) {
    await session.clickId('skip-onboarding-button');
  }
};

test('a recording killed mid-way is recovered after the restart, retried and transcribed', async () => {
  await closeGuide(app);
  const voice = join(app.environment.home, 'voice.wav');
  await run('espeak-ng', ['-s', '150', '-w', voice, 'We were in the middle of the call when the computer crashed.']);
  await app.clickId('empty-start-button');
  await waitFor('the consent reminder', () => app.execute('return document.getElementById("recording-consent-dialog").open;'));
  await app.clickId('recording-consent-accept');
  await waitFor('the recording console', () => app.execute('return document.body.dataset.page === "recording";'), 30000);
  await Promise.all([run('paplay', ['-d', 'micsink', voice]), run('paplay', ['-d', 'spk', voice])]);
  await sleep(1200); // the writers keep the headers valid every 500 ms
  const pid = programPid(app.environment);
  assert.ok(pid, 'the program is running');
  process.kill(pid, 'SIGKILL');
  await waitFor('the program to end', () => !existsSync(`/proc/${pid}`));

  again = await restartIn(app.environment);
  await closeGuide(again);
  const listed = await again.invoke('list_meetings', null);
  assert.equal(listed.ok, true);
  assert.equal(listed.value.length, 1);
  const meeting = listed.value[0];
  assert.equal(meeting.status, 'interrupted');

  await again.clickId('nav-meetings');
  await waitFor('the meeting in the library', () => again.execute('return !!document.querySelector(`#meeting-list .meeting-item[data-meeting-id="${arguments[0]}"]`);', [meeting.id]));
  assert.match(await again.execute('return document.querySelector("#meeting-list .meeting-item").textContent;'), /Needs attention/);
  await again.click('#meeting-list .meeting-item');
  await waitFor('the recovery banner', () => again.execute('return !document.getElementById("recovery-banner").classList.contains("hidden");'));
  assert.equal(await again.execute('return document.getElementById("recovery-title").textContent;'), 'Quorvane recovered the recording');

  await again.clickId('recovery-retry-button');
  const done = await waitFor('the retried transcription', async () => {
    const answer = await again.invoke('list_meetings', null);
    const m = answer.ok ? answer.value.find((x) => x.id === meeting.id) : null;
    return m && m.status !== 'interrupted' && m.status !== 'processing' ? m : null;
  }, 240000, 500);
  assert.equal(done.status, 'ready', done.processing_error ?? '');
  await waitFor('the banner gone', () => again.execute('return document.getElementById("recovery-banner").classList.contains("hidden");'), 30000);
  await waitFor('the transcript turns', () => again.execute('return document.querySelectorAll("#transcript-body .speaker-turn, #transcript-body .transcript-paragraph").length > 0;'), 30000);
});
