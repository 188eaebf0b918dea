// The real page in the real program: it loads with its script, stylesheet and fonts, shows the
// home page, and records from the home page with speech played into the shared PulseAudio server.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { after, before, test } from 'node:test';

import { READ_METERS, skipReason, startApp, waitFor } from './harness.mjs';

const run = promisify(execFile);
const skip = skipReason() ?? (process.env.PULSE_SERVER ? null : 'no PULSE_SERVER (see scripts/services.sh)');
if (skip) {
  console.log(`skipped: ${skip}`);
  process.exit(77);
}

// What the page's start-up needs from the program that may not be in this build yet.
const STARTUP_COMMANDS = ['get_distribution', 'is_meeting_recording', 'list_meetings', 'get_audio_inputs', 'list_models',
  'get_settings', 'get_calendar_integration_status', 'get_outlook_calendar_status', 'check_permissions'];

let app;
let missing = [];
const work = mkdtempSync(join(tmpdir(), 'quorvane-page-e2e-'));
const text = (id) => app.execute('return document.getElementById(arguments[0]).textContent;', [id]);
// A real pointer click at the control's centre (WebDriver's element click).
const click = (id) => app.clickId(id);
const pageName = () => app.execute('return document.body.dataset.page;');

before(async () => {
  app = await startApp();
  for (const command of STARTUP_COMMANDS) {
    const answer = await app.invoke(command, {});
    if (!answer.ok && /not found/.test(answer.error)) missing.push(command);
  }
  if (!(await app.execute('return !!window.quorvane.shell;'))) missing.push('the shell functions');
});
after(async () => {
  await app?.stop();
  rmSync(work, { recursive: true, force: true });
});

test('the page loads its bundled script, stylesheet, fonts and icon, and shows the home page', async () => {
  assert.equal(await app.execute('return document.title;'), 'Quorvane');
  assert.equal(await pageName(), 'home');
  const visible = await app.execute(`return ['page-home', 'page-recording', 'page-meetings', 'page-activity', 'page-settings']
    .filter((id) => !document.getElementById(id).classList.contains('hidden'));`);
  assert.deepEqual(visible, ['page-home']);
  assert.match(await app.execute('return document.querySelector("script[type=module]").getAttribute("src");'),
    /^\/assets\/main-[A-Z0-9]+\.js$/);
  // The script ran: it applied the theme before anything else.
  assert.equal(await app.execute('return localStorage.getItem("quorvane-theme");'), 'system');
  // The stylesheet applies: the workspace sits beside the 232 px sidebar.
  assert.equal(await app.execute('return Math.round(document.querySelector(".sidebar").getBoundingClientRect().width);'), 232);
  const fonts = await app.executeAsync(`
    const done = arguments[0];
    Promise.all(['16px "Bricolage Grotesque"', '16px Geist', '16px "Geist Mono"'].map((f) => document.fonts.load(f)))
      .then((sets) => done(sets.map((s) => s.map((face) => face.status))), (e) => done(String(e)));`);
  assert.deepEqual(fonts, [['loaded'], ['loaded'], ['loaded']]);
  const icon = await app.executeAsync(`
    const done = arguments[0];
    const img = new Image();
    img.onload = () => done(img.naturalWidth);
    img.onerror = () => done(0);
    img.src = '/icons/pencil.svg';`);
  assert.ok(icon > 0);
});

test('start-up finishes without an error', async (t) => {
  if (missing.length) {
    t.skip(`the page's start-up needs ${missing.join(', ')}, not in this build yet`);
    return;
  }
  await waitFor('start-up', () => app.execute('return document.body.dataset.ready === "true";'));
  assert.equal(await text('toast-error-message'), '');
  assert.equal(await app.execute('return document.querySelectorAll("#home-mic-meter span").length;'), 26);
});

test('recording from the home page: the levels move with speech on both tracks, then stop', async (t) => {
  if (missing.length) {
    t.skip(`the page's start-up needs ${missing.join(', ')}, not in this build yet`);
    return;
  }
  // The first-run guide covers the page until it is set aside.
  if (await app.execute('return document.getElementById("onboarding-dialog").open;')) await click('skip-onboarding-button');
  const voice = join(work, 'voice.wav');
  await run('espeak-ng', ['-s', '150', '-w', voice, 'Good morning everyone, this is the weekly planning call.']);
  await click('empty-start-button');
  await waitFor('the consent reminder', () => app.execute('return document.getElementById("recording-consent-dialog").open;'));
  await click('recording-consent-accept');
  await waitFor('the recording console', async () => (await pageName()) === 'recording', 30000);
  const playing = Promise.all([
    run('paplay', ['-d', 'micsink', voice]),
    run('paplay', ['-d', 'spk', voice]),
  ]);
  const heard = await waitFor('sound on both tracks', async () => {
    const state = await app.execute(READ_METERS);
    return state.mic === 'Sound detected' && state.system === 'Sound detected' && state.bars.some((h) => h > 10) ? state : null;
  }, 20000, 100);
  assert.ok(heard.bars.some((h) => h > 10));
  await playing;
  assert.match(await text('recording-timer'), /^00:00:0[1-9]|^00:00:[1-5]\d$/);
  await click('stop-meeting-button');
  // The stop answers once processing has ended (without a speech model it ends in a
  // processing error, shown as a toast); then the page is idle again.
  await waitFor('the stop to finish', async () => (await text('home-record-button-label')) === 'Start recording', 120000, 200);
  assert.equal(await pageName(), 'meetings');
  const meetings = await app.invoke('list_meetings', {});
  assert.equal(meetings.ok, true);
  assert.equal(meetings.value.length, 1);
  assert.ok(['recorded', 'ready'].includes(meetings.value[0].status), meetings.value[0].status);
  assert.ok(meetings.value[0].duration_seconds > 1);
});
