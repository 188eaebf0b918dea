// The onboarding dialog, the permission check and the audio-permission help.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, closeBrowser, backendAnswer, model, settings } from './harness.mjs';

after(closeBrowser);

const MEDIUM = 'parakeet-tdt-0.6b-v3';
const HIGH = 'parakeet-tdt-0.6b-v3-quality';
const medium = (o = {}) => model({ size_bytes: 456000000, ...o });
const high = (o = {}) => model({ id: HIGH, name: 'Parakeet V3 · High quality', size_bytes: 2549945622, ...o });
const NO_MODELS = { value: [medium({ downloaded: false }), high({ downloaded: false })] };

const dialogOpen = (ui, id = 'onboarding-dialog') => ui.evaluate((i) => document.getElementById(i).open, id);
const stepState = (ui) => ui.evaluate(() => ({
  step: document.getElementById('onboarding-dialog').dataset.step,
  label: document.getElementById('onboarding-step-label').textContent,
  primary: document.getElementById('finish-onboarding-button').textContent,
  reason: document.getElementById('onboarding-next-reason').textContent,
  enabled: Array.from(document.querySelectorAll('[data-onboarding-step]')).map((b) => !b.disabled),
  sections: ['onboarding-model', 'onboarding-setup', 'onboarding-test'].filter((id) => !document.getElementById(id).classList.contains('hidden')),
  back: !document.getElementById('onboarding-back-button').classList.contains('hidden'),
}));

test('first start without a model: quality step, download and continue, the side status follows the download', async () => {
  const ui = await openPage({ onboarded: false, answers: { list_models: NO_MODELS, download_model: { hold: true } } });
  assert.equal(await dialogOpen(ui), true);
  assert.deepEqual(await stepState(ui), {
    step: '0', label: 'Step 1 of 3 · Transcription quality', primary: 'Download and continue',
    reason: 'The download runs in the background while you finish the other steps.',
    enabled: [true, false, false], sections: ['onboarding-model'], back: false,
  });
  assert.equal(await ui.evaluate(() => document.querySelector('input[name="onboarding-model"]:checked').value), MEDIUM);
  assert.deepEqual(await ui.evaluate(() => Array.from(document.querySelectorAll('.quality-state')).map((e) => e.textContent)),
    ['456 MB download', '2.55 GB download']);
  assert.equal(await ui.evaluate(() => document.activeElement.textContent), 'Choose transcription quality');
  assert.deepEqual(await ui.screenshots('onboarding-quality'), []);
  await ui.click('#finish-onboarding-button');
  assert.deepEqual((await ui.calls('download_model')).map((c) => c.args), [{ id: MEDIUM }]);
  const audio = await stepState(ui);
  assert.equal(audio.label, 'Step 2 of 3 · Audio access');
  assert.deepEqual(audio.enabled, [true, true, false]);
  await ui.emit('model-download-progress', { id: MEDIUM, downloaded: 114000000, total: 456000000 });
  assert.equal(await ui.visible('#onboarding-download-status'), true);
  assert.equal(await ui.text('#onboarding-download-text'), 'Downloading Parakeet V3 · Medium quality · 25% · 114 MB of 456 MB');
  assert.equal(await ui.evaluate(() => document.getElementById('onboarding-download-bar').style.width), '25%');
  assert.deepEqual(await ui.screenshots('onboarding-audio'), []);
  // Back, and the step reached stays reachable; the cards cannot change while the download runs.
  await ui.click('#onboarding-back-button');
  const back = await stepState(ui);
  assert.deepEqual([back.step, back.enabled, back.primary, back.reason, back.sections],
    ['0', [true, true, false], 'Continue', 'The download keeps running while you finish the other steps.', ['onboarding-model']]);
  assert.equal(await ui.visible('#onboarding-download-status'), false); // not on the quality step
  assert.equal(await ui.evaluate(() => Array.from(document.querySelectorAll('input[name="onboarding-model"]')).every((i) => i.disabled)), true);
  assert.equal(await ui.text('.quality-state'), 'Downloading…');
  await ui.click('[data-onboarding-step="1"]');
  await ui.click('#finish-onboarding-button');
  assert.deepEqual(await stepState(ui), {
    step: '2', label: 'Step 3 of 3 · Try it', primary: 'Finish without a test', reason: '',
    enabled: [true, true, true], sections: ['onboarding-test'], back: true,
  });
  assert.deepEqual(await ui.screenshots('onboarding-test'), []);
  await ui.click('#finish-onboarding-button');
  assert.equal(await dialogOpen(ui), false);
  assert.equal(await ui.storage('quorvane-onboarding-v1'), 'complete');
  assert.equal(await ui.storage('quorvane-setup-seen'), 'true');
  await ui.close();
});

test('"Set up later" closes the dialog for good; the next start does not open it', async () => {
  const ui = await openPage({ onboarded: false, answers: { list_models: NO_MODELS } });
  await ui.click('#skip-onboarding-button');
  assert.equal(await dialogOpen(ui), false);
  assert.equal(await ui.storage('quorvane-setup-seen'), 'true');
  assert.equal(await ui.storage('quorvane-onboarding-v1'), null);
  await ui.page.reload();
  await ui.page.waitForFunction(() => document.body.dataset.ready === 'true');
  assert.equal(await dialogOpen(ui), false);
  await ui.close();
  // The older key counts as a finished onboarding; Escape counts as closing.
  const legacy = await openPage({ onboarded: false, storage: { 'harbelune-onboarding-v1': 'complete' } });
  assert.equal(await dialogOpen(legacy), false);
  await legacy.close();
  // Stored values of another kind do not count as finished or seen.
  const odd = await openPage({ onboarded: false, storage: { 'quorvane-onboarding-v1': 'true', 'quorvane-setup-seen': 'yes' } });
  assert.equal(await dialogOpen(odd), true);
  await odd.close();
  const escape = await openPage({ onboarded: false });
  await escape.page.keyboard.press('Escape');
  await escape.page.waitForFunction(() => localStorage.getItem('quorvane-setup-seen') === 'true');
  await escape.close();
});

test('with the high model on the disk but the medium one in use, choosing high selects it; a refusal keeps the step', async () => {
  const ui = await openPage({
    onboarded: false,
    answers: {
      list_models: { value: [medium(), high()] },
      set_model: [{ error: 'Change transcription models after recording and processing finish' }, { value: null }],
    },
  });
  await ui.click('#open-setup-button').catch(() => {});
  await ui.evaluate(() => document.getElementById('onboarding-step-0').querySelector('button').click());
  assert.equal(await ui.evaluate(() => document.querySelector('input[name="onboarding-model"]:checked').value), MEDIUM);
  assert.deepEqual(await ui.evaluate(() => Array.from(document.querySelectorAll('.quality-state')).map((e) => e.textContent)),
    ['On this device · in use', 'On this device']);
  await ui.click('label[for="onboarding-model-high"]');
  assert.equal(await ui.text('#finish-onboarding-button'), 'Use this quality and continue');
  await ui.click('#finish-onboarding-button');
  await ui.page.waitForFunction(() => document.getElementById('toast-error-message').textContent !== '');
  assert.equal((await ui.toast()).error, 'Could not load model: Change transcription models after recording and processing finish');
  assert.equal((await ui.toast()).host, 'onboarding-dialog');
  assert.equal((await stepState(ui)).step, '0');
  await ui.click('#finish-onboarding-button');
  await ui.page.waitForFunction(() => document.getElementById('onboarding-dialog').dataset.step === '1');
  assert.deepEqual((await ui.calls('set_model')).map((c) => c.args), [{ model: HIGH, engineType: 'parakeet' }, { model: HIGH, engineType: 'parakeet' }]);
  await ui.close();
});

test('"Test setup" with a model opens at Try it; the test button finishes and records "Test recording"', async () => {
  const live = { id: 'a1', title: 'Test recording', status: 'recording', started_at: '2026-03-04T09:30:00+00:00', highlights: [] };
  const ui = await openPage({
    storage: { 'quorvane-recording-consent-reminder-v1': 'dismissed', 'quorvane-setup-seen': 'true' },
    answers: { start_meeting_recording: { value: live } },
  });
  assert.equal(await dialogOpen(ui), false);
  await ui.click('#open-setup-button');
  const state = await stepState(ui);
  assert.deepEqual([state.step, state.enabled, state.label], ['2', [true, true, true], 'Step 3 of 3 · Try it']);
  await ui.click('#onboarding-test-button');
  await ui.page.waitForFunction(() => document.body.dataset.page === 'recording');
  assert.deepEqual((await ui.calls('start_meeting_recording')).map((c) => c.args.title), ['Test recording']);
  assert.equal(await ui.storage('quorvane-onboarding-v1'), 'complete');
  assert.equal(await dialogOpen(ui), false);
  // While recording the test step explains itself and its button is disabled.
  await ui.evaluate(() => document.getElementById('open-setup-button').click());
  assert.equal((await stepState(ui)).reason, 'A recording is already running. Close setup to return to it.');
  assert.equal(await ui.evaluate(() => document.getElementById('onboarding-test-button').disabled), true);
  await ui.close();
});

test('microphone readiness and the "Check again" feedback follow the permission word', async () => {
  const cases = [
    ['managed_by_windows', 'Check input', 'Controlled by the system’s microphone settings.', ['needs-check'],
      'The system manages microphone access. Check its sound settings, then use Mic check to confirm sound.'],
    ['granted', 'Allowed', 'Allowed by the system.', [],
      'Microphone access is allowed. Check meeting audio with a short recording; permission alone does not confirm sound is reaching the app.'],
    ['denied', 'Blocked', 'Enable access in the system’s microphone settings.', ['needs-attention', 'needs-check'],
      'Microphone access is still blocked. Turn on Quorvane in Settings, then check again.'],
    ['unknown', 'Not verified', 'Could not verify access. Check the permission in Settings.', ['needs-check'],
      'The system manages microphone access. Check its sound settings, then use Mic check to confirm sound.'],
    ['not_determined', 'On first use', 'The system will ask when recording begins.', ['needs-check'],
      'Microphone access has not been requested. Use Mic check in Settings or start a short recording, then choose Allow.'],
  ];
  const answers = cases.map(([word]) => ({ value: { microphone: word, system_audio: 'granted', accessibility: 'granted' } }));
  const ui = await openPage({ answers: { check_permissions: [{ value: { microphone: 'granted' } }, ...answers] } });
  await ui.click('#open-setup-button');
  await ui.click('[data-onboarding-step="1"]').catch(() => {});
  await ui.evaluate(() => document.querySelector('[data-onboarding-step="1"]').removeAttribute('disabled'));
  await ui.click('[data-onboarding-step="1"]');
  for (const [word, state, copy, classes, feedback] of cases) {
    await ui.click('#recheck-permissions-button');
    await ui.page.waitForFunction((f) => document.getElementById('permission-check-feedback').textContent === f, feedback);
    const row = await ui.evaluate(() => ({
      state: document.getElementById('microphone-readiness-state').textContent,
      copy: document.getElementById('microphone-readiness-copy').textContent,
      classes: ['needs-attention', 'needs-check'].filter((c) => document.getElementById('microphone-readiness').classList.contains(c)),
    }));
    assert.deepEqual(row, { state, copy, classes }, word);
  }
  await ui.close();
});

test('the backend\'s own permission answer: the audio step names the system\'s sound settings and is done', async () => {
  const ui = await openPage({ onboarded: false, answers: { check_permissions: backendAnswer('check_permissions') } });
  assert.equal(await dialogOpen(ui), true);
  // Audio access is not marked done before the user has reached that step.
  assert.deepEqual(await ui.evaluate(() => [0, 1, 2].map((i) => document.getElementById(`onboarding-step-${i}`).classList.contains('done'))),
    [false, false, false]);
  await ui.click('#finish-onboarding-button');
  assert.equal((await stepState(ui)).label, 'Step 2 of 3 · Audio access');
  const row = () => ui.evaluate(() => ({
    state: document.getElementById('microphone-readiness-state').textContent,
    copy: document.getElementById('microphone-readiness-copy').textContent,
    classes: ['needs-attention', 'needs-check'].filter((c) => document.getElementById('microphone-readiness').classList.contains(c)),
  }));
  assert.deepEqual(await row(), { state: 'Check input', copy: 'Controlled by the system’s sound settings.', classes: ['needs-check'] });
  await ui.click('#finish-onboarding-button');
  assert.equal((await stepState(ui)).label, 'Step 3 of 3 · Try it');
  assert.deepEqual(await ui.evaluate(() => [0, 1, 2].map((i) => document.getElementById(`onboarding-step-${i}`).classList.contains('done'))),
    [true, true, false]);
  await ui.evaluate(() => document.getElementById('recheck-permissions-button').click());
  await ui.page.waitForFunction(() => !document.getElementById('permission-check-feedback').textContent.startsWith('Checking'));
  assert.equal(await ui.text('#permission-check-feedback'),
    'The system manages microphone access. Check its sound settings, then use Mic check to confirm sound.');
  assert.deepEqual(await row(), { state: 'Check input', copy: 'Controlled by the system’s sound settings.', classes: ['needs-check'] });
  await ui.close();
});

test('"Test setup" opens at the quality step only when no speech model is on disk', async () => {
  for (const [what, models, label] of [
    ['none', [medium({ downloaded: false }), high({ downloaded: false })], 'Step 1 of 3 · Transcription quality'],
    ['only the model not in use', [medium({ downloaded: false }), high({ downloaded: true })], 'Step 3 of 3 · Try it'],
    ['the model in use', [medium({ downloaded: true }), high({ downloaded: false })], 'Step 3 of 3 · Try it'],
  ]) {
    const ui = await openPage({ answers: { list_models: { value: models } } });
    await ui.click('#open-setup-button');
    assert.equal((await stepState(ui)).label, label, what);
    await ui.close();
  }
});

test('a blocked microphone opens setup at the audio step even after it was finished; a failed check counts as system-managed', async () => {
  const blocked = await openPage({ answers: { check_permissions: { value: { microphone: 'denied', system_audio: 'granted' } } } });
  assert.equal(await dialogOpen(blocked), true);
  assert.equal((await stepState(blocked)).label, 'Step 2 of 3 · Audio access');
  assert.equal(await blocked.hasClass('#setup-mic', 'needs-attention'), true);
  await blocked.close();
  const failed = await openPage({ answers: { check_permissions: { error: 'portal gone' } } });
  assert.equal(await dialogOpen(failed), false);
  assert.equal((await failed.toast()).error, '');
  assert.equal(await failed.text('#microphone-readiness-state'), 'Check input');
  await failed.close();
});

test('the audio help moves into its own dialog and back; the settings pages open through the shell', async () => {
  const ui = await openPage({
    answers: { open_privacy_settings: [{ value: null }, { error: 'xdg-open: no handler <x>' }] },
  });
  await ui.click('#open-setup-button');
  await ui.evaluate(() => document.getElementById('recording-audio-help-button').click());
  await ui.page.waitForFunction(() => document.getElementById('permission-check-feedback').textContent !== 'Checking microphone access…'
    && document.getElementById('permission-check-feedback').textContent !== '');
  assert.equal(await dialogOpen(ui), false);
  assert.equal(await dialogOpen(ui, 'audio-permissions-dialog'), true);
  assert.equal(await ui.evaluate(() => document.getElementById('audio-permission-help').parentElement.id), 'audio-permissions-host');
  assert.equal(await ui.evaluate(() => document.querySelectorAll('#audio-permission-help').length), 1);
  await ui.evaluate(() => { for (const d of document.querySelectorAll('#audio-permission-help details')) d.open = true; });
  assert.deepEqual(await ui.screenshots('audio-permissions-dialog'), []);
  await ui.click('#open-microphone-settings-button');
  await ui.page.waitForFunction(() => document.getElementById('permission-check-feedback').textContent.startsWith('Return'));
  assert.equal(await ui.text('#permission-check-feedback'),
    'Return to Quorvane after changing access. If your system asks for a restart, finish any recording before quitting.');
  await ui.click('#open-system-audio-settings-button');
  await ui.page.waitForFunction(() => document.getElementById('toast-error-message').textContent !== '');
  assert.equal(await ui.text('#permission-check-feedback'),
    'Settings could not open. Follow the steps above to open it manually. xdg-open: no handler <x>');
  // The button named the sound settings; so does the failure (no Windows privacy settings here).
  assert.equal((await ui.toast()).error, 'Could not open the sound settings. Open your system’s sound settings manually.');
  assert.deepEqual((await ui.calls('open_privacy_settings')).map((c) => c.args), [{ pane: 'microphone' }, { pane: 'system_audio' }]);
  await ui.click('#audio-permissions-done-button');
  assert.equal(await dialogOpen(ui, 'audio-permissions-dialog'), false);
  await ui.page.waitForFunction(() => document.getElementById('audio-permission-help').parentElement.id === 'onboarding-permission-host');
  await ui.close();
});
