// The build users get: no model download source and no model yet. The page runs on the backend's
// own model list of such a build (ui_backend_answers writes it).
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, closeBrowser, backendAnswer, meeting } from './harness.mjs';

after(closeBrowser);

const MEDIUM = 'parakeet-tdt-0.6b-v3';
const list = () => backendAnswer('list_models').value;
const withMedium = (downloaded) => list().map((m) => (m.id === MEDIUM ? { ...m, downloaded } : m));
const folderOf = (m) => m.model_folder.slice(0, m.model_folder.lastIndexOf('/'));
const shownText = (ui, selector) => ui.evaluate((s) => {
  const element = document.querySelector(s);
  return element && element.checkVisibility() ? element.textContent.replace(/\s+/g, ' ').trim() : null;
}, selector);
const visibleButtons = (ui, scope) => ui.evaluate((s) => Array.from(document.querySelectorAll(`${s} button`))
  .filter((b) => b.checkVisibility()).map((b) => b.textContent.trim()), scope);

test('the backend\'s list of a build without sources: every model is offered for placing by hand', () => {
  const models = list();
  assert.deepEqual(models.map((m) => [m.id, m.downloaded, m.download_available]),
    [[MEDIUM, false, false], ['parakeet-tdt-0.6b-v3-quality', false, false]]);
  assert.deepEqual(models.map((m) => m.model_folder.split('/').pop()), ['parakeet-v3-int8', 'parakeet-v3-fp32']);
});

test('first start without sources: onboarding, home and settings say so, show the folder and files, and offer no download', async () => {
  const models = list();
  const folder = folderOf(models[0]);
  const ui = await openPage({ onboarded: false, answers: { list_models: { value: models } } });
  // Step 1: no download is promised or offered; where the model goes is shown instead.
  assert.equal(await ui.evaluate(() => document.getElementById('onboarding-dialog').open), true);
  assert.equal(await ui.text('#onboarding-step-label'), 'Step 1 of 3 · Transcription quality');
  assert.equal(await ui.text('#finish-onboarding-button'), 'Continue');
  const reason = await ui.text('#onboarding-next-reason');
  assert.doesNotMatch(reason, /download/i);
  const placement = await shownText(ui, '#onboarding-model-placement');
  assert.ok(placement.includes(folder), placement);
  for (const name of ['parakeet-v3-int8/', 'parakeet-v3-fp32/', 'encoder-model.int8.onnx', 'encoder-model.onnx.data', 'vocab.txt']) {
    assert.ok(placement.includes(name), name);
  }
  assert.deepEqual(await visibleButtons(ui, '#onboarding-model'), ['Open models folder', 'Check again']);
  assert.deepEqual(await ui.evaluate(() => Array.from(document.querySelectorAll('.quality-state')).map((e) => e.textContent)),
    ['Not on this computer', 'Not on this computer']);
  assert.deepEqual(await ui.checkLayout(), []);
  assert.deepEqual(await ui.screenshots('no-sources-onboarding-1'), []);
  await ui.click('#finish-onboarding-button');
  assert.equal(await ui.text('#onboarding-step-label'), 'Step 2 of 3 · Audio access');
  assert.equal(await ui.visible('#onboarding-download-status'), false);
  assert.deepEqual(await ui.screenshots('no-sources-onboarding-2'), []);
  await ui.click('#finish-onboarding-button');
  assert.deepEqual(await ui.screenshots('no-sources-onboarding-3'), []);
  assert.deepEqual(await ui.calls('download_model'), []);
  await ui.click('#skip-onboarding-button');

  // Home: the setup card says the same, without a download button.
  assert.equal(await ui.visible('#home-download-model-button'), false);
  assert.ok((await shownText(ui, '#home-model-placement')).includes(folder));
  assert.equal(await ui.text('#start-recording-reason'),
    'You can record audio now. Place a Parakeet model folder in the models folder to transcribe it afterwards.');
  assert.equal(await ui.text('#sidebar-model-line'), 'No speech model yet');
  assert.deepEqual(await ui.checkLayout(), []);
  assert.deepEqual(await ui.screenshots('no-sources-home'), []);

  // Settings → Transcription: no download button anywhere, the cards say where each folder goes.
  await ui.click('#home-model-link');
  await ui.page.waitForFunction(() => document.body.dataset.page === 'settings');
  assert.deepEqual(await visibleButtons(ui, '[data-settings-content="transcription"]'),
    ['About the models', 'Open models folder', 'Check again']);
  assert.deepEqual(await ui.evaluate(() => Array.from(document.querySelectorAll('.model-card-note')).map((n) => n.textContent)), [
    'Not on this computer. Place the folder parakeet-v3-int8/ in the models folder to use it.',
    'Not on this computer. Place the folder parakeet-v3-fp32/ in the models folder to use it.',
  ]);
  assert.deepEqual(await ui.checkLayout(), []);
  assert.deepEqual(await ui.screenshots('no-sources-settings-transcription'), []);

  // "Open models folder" opens the folder above the model's folder.
  await ui.answer('open_meeting_folder', { value: null });
  await ui.click('#settings-model-placement button[data-placement="open"]');
  await ui.settle();
  assert.deepEqual((await ui.calls('open_meeting_folder')).map((c) => c.args), [{ path: models[0].model_folder }]);
  await ui.close();
});

test('a model placed or removed while the page runs is noticed: Check again, window focus, the settings panel', async () => {
  const ui = await openPage({ answers: { list_models: { value: list() } } });
  await ui.click('#open-settings-button');
  await ui.click('[data-settings-panel="transcription"]');
  await ui.settle();
  // Nothing placed yet.
  await ui.click('#settings-model-placement button[data-placement="check"]');
  await ui.page.waitForFunction(() => document.getElementById('toast-message').textContent !== '');
  assert.equal((await ui.toast()).info, `No model folder in ${folderOf(list()[0])} yet.`);
  // The user places the medium model folder, then presses Check again.
  await ui.answer('list_models', { value: withMedium(true) });
  await ui.click('#settings-model-placement button[data-placement="check"]');
  await ui.page.waitForFunction(() => document.getElementById('sidebar-model-line').textContent === 'Parakeet V3 · installed');
  assert.equal(await ui.text('#settings-model-copy'), 'Ready offline · Parakeet V3 · Medium quality. Transcription begins after Stop.');
  assert.equal(await ui.visible('#settings-model-placement'), false);
  // Removed while the window was elsewhere: coming back reads the list again.
  await ui.answer('list_models', { value: withMedium(false) });
  await ui.evaluate(() => window.dispatchEvent(new Event('focus')));
  await ui.page.waitForFunction(() => document.getElementById('sidebar-model-line').textContent === 'No speech model yet');
  // Placed again; the panel shown again reads it.
  await ui.answer('list_models', { value: withMedium(true) });
  await ui.click('[data-settings-panel="recording"]');
  await ui.click('[data-settings-panel="transcription"]');
  await ui.page.waitForFunction(() => document.getElementById('sidebar-model-line').textContent === 'Parakeet V3 · installed');
  await ui.close();
});

test('a page that offered a download learns from the backend\'s refusal and the list that this build cannot download', async () => {
  const refusal = backendAnswer('download_model').not_configured;
  const stale = list().map((m) => ({ ...m, download_available: true }));
  const ui = await openPage({ answers: { list_models: { value: stale }, download_model: refusal } });
  await ui.answer('list_models', { value: list() });
  await ui.click('#home-download-model-button');
  await ui.page.waitForFunction(() => document.getElementById('home-model-placement').checkVisibility());
  assert.equal(await ui.text('#home-model-state'), refusal.error);
  assert.equal(await ui.visible('#home-download-model-button'), false);
  assert.equal((await ui.toast()).error, '');
  await ui.close();
});

test('a meeting stopped without a model: the advice names the real place, and the banner follows the menu\'s rule', async () => {
  const models = list();
  const stopped = meeting({
    status: 'recorded', mixed_audio_path: '/m/meeting.wav', microphone_path: '/m/microphone.wav', system_audio_path: '/m/system-audio.wav',
    processing_error: `The transcription model is missing: ${models[0].model_folder}\nSettings → Transcription shows how to get it; then choose Retranscribe.`,
  });
  const ui = await openPage({ answers: { list_models: { value: models }, list_meetings: { value: [stopped] }, get_meeting_transcript_segments: { value: [] } } });
  await ui.click('#nav-meetings');
  await ui.page.waitForFunction(() => document.getElementById('recovery-banner').checkVisibility());
  const advice = 'Place a Parakeet model folder in the models folder (Settings → Transcription shows where), then retranscribe.';
  const state = () => ui.evaluate(() => ['recovery-retry-button', 'retranscribe-meeting-button'].map((id) => {
    const b = document.getElementById(id);
    return [b.disabled, b.title];
  }));
  assert.deepEqual(await state(), [[true, advice], [true, advice]]);
  assert.equal(await ui.text('#recovery-retry-note'), advice);
  assert.deepEqual(await ui.checkLayout(), []);
  assert.deepEqual(await ui.screenshots('no-sources-meeting-stopped'), []);
  // The model is placed: coming back to the window enables both.
  await ui.answer('list_models', { value: withMedium(true) });
  await ui.evaluate(() => window.dispatchEvent(new Event('focus')));
  await ui.page.waitForFunction(() => !document.getElementById('recovery-retry-button').disabled);
  assert.deepEqual(await state(), [[false, ''], [false, '']]);
  assert.equal(await ui.visible('#recovery-retry-note'), false);
  // Removed again before the press: the banner reads the list first and does not start a run.
  await ui.answer('list_models', { value: models });
  await ui.click('#recovery-retry-button');
  await ui.page.waitForFunction(() => document.getElementById('recovery-retry-button').disabled);
  assert.deepEqual(await ui.calls('retry_meeting_processing'), []);
  await ui.close();
});
