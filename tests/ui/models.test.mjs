// Speech model state, download, selection and the model information dialog.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, closeBrowser, backendAnswer, model, settings } from './harness.mjs';

after(closeBrowser);

const MEDIUM = 'parakeet-tdt-0.6b-v3';
const HIGH = 'parakeet-tdt-0.6b-v3-quality';
const medium = (o = {}) => model({ size_bytes: 456000000, ...o });
const high = (o = {}) => model({ id: HIGH, name: 'Parakeet V3 · High quality', size_bytes: 2549945622, ...o });
const PLACES = ['#home-model-state', '#settings-model-copy', '#onboarding-model-copy'];

const texts = (ui, selectors) => ui.evaluate((s) => s.map((q) => document.querySelector(q).textContent), selectors);
const width = (ui, id) => ui.evaluate((i) => document.getElementById(i).style.width, id);
const visible = (ui, id) => ui.evaluate((i) => document.getElementById(i).checkVisibility(), id);

async function openTranscription(ui) {
  await ui.click('#home-model-link');
  await ui.page.waitForFunction(() => document.body.dataset.page === 'settings');
}

test('a download shows its progress in every place, then the model is ready offline', async () => {
  const ui = await openPage({
    answers: {
      list_models: { value: [medium({ downloaded: false }), high({ downloaded: false })] },
      download_model: { hold: true },
    },
  });
  assert.deepEqual(await texts(ui, PLACES), Array(3).fill(
    'Parakeet speech model · 456 MB download. Downloads once, then transcribes offline.'));
  assert.equal(await ui.text('#sidebar-model-line'), 'Parakeet not downloaded');
  await openTranscription(ui);
  assert.equal(await ui.evaluate(() => document.querySelector('[data-settings-panel].active').dataset.settingsPanel), 'transcription');
  assert.deepEqual(await ui.screenshots('settings-transcription-download'), []);
  await ui.click('#settings-download-model-button');
  assert.deepEqual((await ui.calls('download_model')).map((c) => c.args), [{ id: MEDIUM }]);
  assert.deepEqual(await texts(ui, PLACES), Array(3).fill('Downloading Parakeet V3 · Medium quality…'));
  assert.equal(await width(ui, 'settings-model-progress'), '2%');
  assert.equal(await ui.text('#settings-download-model-button'), 'Downloading…');
  assert.equal(await ui.evaluate(() => document.getElementById('settings-download-model-button').disabled), true);
  assert.equal(await ui.text('#sidebar-model-line'), 'Downloading Parakeet…');

  await ui.emit('model-download-progress', { id: MEDIUM, downloaded: 0, total: 0 });
  assert.equal(await ui.text('#settings-model-copy'), 'Downloading Parakeet V3 · Medium quality…');
  await ui.emit('model-download-progress', { id: HIGH, downloaded: 5, total: 10 });   // another model: ignored
  await ui.emit('model-download-progress', { id: MEDIUM, downloaded: 228000000, total: 456000000 });
  assert.deepEqual(await texts(ui, PLACES), Array(3).fill('Downloading Parakeet V3 · Medium quality · 50% · 228 MB of 456 MB'));
  assert.equal(await width(ui, 'home-model-progress'), '50%');
  assert.equal(await visible(ui, 'settings-cancel-model-button'), true);
  assert.deepEqual(await ui.screenshots('settings-transcription-downloading'), []);
  await ui.emit('model-download-progress', { id: MEDIUM, downloaded: 456000000, total: 456000000 });
  assert.equal(await ui.text('#settings-model-copy'), 'Download received. Checking and installing Parakeet…');
  assert.equal(await visible(ui, 'settings-cancel-model-button'), false);

  await ui.answer('list_models', { value: [medium({ downloaded: true }), high({ downloaded: false })] });
  await ui.release('download_model', { value: null });
  await ui.page.waitForFunction(() => document.getElementById('sidebar-model-line').textContent === 'Parakeet V3 · installed');
  assert.equal(await ui.text('#home-model-state'), 'Ready offline · Parakeet V3 · Medium quality. Transcription begins after Stop.');
  assert.equal(await ui.text('#home-model-name'), 'Parakeet V3 · Medium');
  assert.equal(await ui.hasClass('#settings-transcription-model', 'hidden'), true);
  assert.equal(await ui.hasClass('#sidebar-model-dot', 'pending'), false);
  assert.deepEqual(await ui.calls('set_model'), []); // already the model in use
  assert.equal(await ui.text('#start-recording-reason'), '');
  await ui.close();
});

test('downloading the model that is not in use selects it when it finishes', async () => {
  const ui = await openPage({
    answers: {
      list_models: { value: [medium(), high({ downloaded: false })] },
      download_model: { value: null },
      set_model: { value: null },
    },
  });
  await openTranscription(ui);
  await ui.settle();
  await ui.answer('list_models', { value: [medium(), high()] });
  assert.deepEqual(await ui.evaluate(() => Array.from(document.querySelectorAll('#settings-model-options .model-card'))
    .map((c) => [c.querySelector('h3').textContent, c.classList.contains('in-use'), c.querySelector('button')?.textContent ?? null])),
  [['Medium quality', true, null], ['High quality', false, 'Download and use · 2.55 GB']]);
  // The information dialog gives the size as the cards do ("2.55 GB", not "2550 MB").
  await ui.click('#settings-model-info-button');
  assert.equal(await ui.text('#model-info-list li:nth-child(2) .pill'), '2.55 GB download');
  await ui.click('#model-info-close-button');
  await ui.click(`#settings-model-options button[data-model-id="${HIGH}"]`);
  await ui.page.waitForFunction(() => document.querySelector('.model-card.in-use h3')?.textContent === 'High quality');
  assert.deepEqual((await ui.calls('set_model')).map((c) => c.args), [{ model: HIGH, engineType: 'parakeet' }]);
  assert.equal((await ui.toast()).info, 'Parakeet V3 · High quality is ready.');
  assert.equal(await ui.text(`#settings-model-options button[data-model-id="${MEDIUM}"]`), 'Use medium quality');
  assert.equal(await ui.text('#home-model-name'), 'Parakeet V3 · High');
  await ui.close();
});

test('download failures become advice in every place, without a toast, and the buttons offer Try again', async () => {
  const cases = [
    ['Download cancelled', 'Download cancelled. Try again when you are ready; partial downloads resume when supported.'],
    ['Failed to write the archive: No space left on device (os error 28)', 'Parakeet could not be saved. Free disk space, then try again.'],
    ['SHA-256 checksum mismatch', 'The download was damaged. Try again to download a fresh copy.'],
    ['Could not unpack: invalid tar header', 'Parakeet could not be installed. Check disk space and folder permissions, then try again.'],
    ['GET https://models.example/parakeet-v3-int8.tar.gz?archive=1 failed: connection reset',
      'Download interrupted. Check your connection and try again. Partial downloads resume when supported.'],
    ['Access to the models folder is denied', 'Parakeet could not be saved. Check folder permissions, then try again.'],
    ['operation timed out', 'Download interrupted. Check your connection and try again. Partial downloads resume when supported.'],
  ];
  const ui = await openPage({
    answers: {
      list_models: { value: [medium({ downloaded: false }), high({ downloaded: false })] },
      download_model: cases.map(([error]) => ({ error })),
    },
  });
  await openTranscription(ui);
  for (const [error, advice] of cases) {
    await ui.click('#settings-download-model-button');
    await ui.page.waitForFunction((a) => document.getElementById('settings-model-copy').textContent === a, advice);
    assert.deepEqual(await texts(ui, [...PLACES, '#onboarding-download-text']), Array(4).fill(advice), error);
  }
  assert.equal(await ui.text('#settings-download-model-button'), 'Try again');
  assert.equal(await ui.text('#home-download-model-button'), 'Try again');
  assert.equal(await ui.hasClass('#onboarding-download-model-button', 'hidden'), false);
  assert.equal((await ui.toast()).error, '');
  await ui.close();
});

test('the backend\'s own download failures: its refusals show their reason, network faults the advice with Try again', async () => {
  const failures = backendAnswer('download_model');
  const INTERRUPTED = 'Download interrupted. Check your connection and try again. Partial downloads resume when supported.';
  const cases = [
    ['not_configured', null, 'Download Parakeet'], ['unsafe_archive', null, 'Download Parakeet'], ['archive_link', null, 'Download Parakeet'],
    ['already_running', null, 'Download Parakeet'], ['http_503', INTERRUPTED, 'Try again'], ['unreachable', INTERRUPTED, 'Try again'],
  ];
  assert.deepEqual(Object.keys(failures).sort(), cases.map(([name]) => name).sort());
  const ui = await openPage({
    answers: {
      list_models: { value: [medium({ downloaded: false }), high({ downloaded: false })] },
      download_model: cases.map(([name]) => failures[name]),
    },
  });
  await openTranscription(ui);
  for (const [name, advice, button] of cases) {
    const shown = advice ?? failures[name].error;
    await ui.click('#settings-download-model-button');
    await ui.page.waitForFunction((a) => document.getElementById('settings-model-copy').textContent === a
      && !document.getElementById('settings-download-model-button').disabled, shown);
    assert.deepEqual(await texts(ui, [...PLACES, '#onboarding-download-text']), Array(4).fill(shown), name);
    assert.deepEqual(await texts(ui, ['#settings-download-model-button', '#home-download-model-button']), [button, button], name);
  }
  await ui.close();
});

test('cancelling: "Cancelling download…" until the download ends as cancelled; a failed cancel is reported', async () => {
  const ui = await openPage({
    answers: {
      list_models: { value: [medium({ downloaded: false }), high({ downloaded: false })] },
      download_model: { hold: true },
      cancel_model_download: [{ error: 'registry locked' }, { value: true }],
    },
  });
  await ui.click('#home-download-model-button');
  await ui.emit('model-download-progress', { id: MEDIUM, downloaded: 100000000, total: 456000000 });
  await ui.click('#home-cancel-model-button');
  await ui.page.waitForFunction(() => document.getElementById('toast-error-message').textContent !== '');
  assert.equal((await ui.toast()).error, 'Could not cancel: registry locked');
  assert.equal(await ui.text('#home-model-state'), 'Downloading Parakeet V3 · Medium quality · 21% · 100 MB of 456 MB');
  await ui.click('#home-cancel-model-button');
  await ui.settle();
  assert.equal(await ui.text('#home-model-state'), 'Cancelling download…');
  assert.equal(await ui.evaluate(() => document.getElementById('home-cancel-model-button').disabled), true);
  assert.equal(await visible(ui, 'home-model-progress'), false);
  assert.deepEqual((await ui.calls('cancel_model_download')).map((c) => c.args), [{ id: MEDIUM }, { id: MEDIUM }]);
  await ui.release('download_model', { error: 'Download cancelled' });
  await ui.page.waitForFunction(() => document.getElementById('home-model-state').textContent.startsWith('Download cancelled.'));
  assert.equal(await ui.text('#home-download-model-button'), 'Try again');
  await ui.close();
});

test('choosing the other model: disabled while recording, a refusal keeps the model in use', async () => {
  const ui = await openPage({
    answers: {
      list_models: { value: [medium(), high()] },
      set_model: { error: 'Change transcription models after recording and processing finish' },
    },
  });
  await openTranscription(ui);
  await ui.click(`#settings-model-options button[data-model-id="${HIGH}"]`);
  await ui.page.waitForFunction(() => document.getElementById('toast-error-message').textContent !== '');
  assert.equal((await ui.toast()).error, 'Could not load model: Change transcription models after recording and processing finish');
  assert.equal(await ui.text('.model-card.in-use h3'), 'Medium quality');
  assert.equal(await ui.text('#home-model-state'), 'Ready offline · Parakeet V3 · Medium quality. Transcription begins after Stop.');
  await ui.close();

  const recording = await openPage({
    storage: { 'quorvane-recording-consent-reminder-v1': 'dismissed' },
    answers: { list_models: { value: [medium(), high()] }, is_meeting_recording: { value: true } },
  });
  await recording.click('#open-settings-button');
  await recording.click('[data-settings-panel="transcription"]');
  assert.equal(await recording.evaluate((id) => document.querySelector(`#settings-model-options button[data-model-id="${id}"]`).disabled, HIGH), true);
  await recording.close();
});

test('the model information dialog lists the model in use first with its facts; backend names show literally', async () => {
  const ui = await openPage({
    answers: {
      list_models: { value: [medium({ name: '<img src=x onerror="window.__hacked=1">', downloaded: false }), high()] },
      get_settings: { value: settings({ model: HIGH }) },
    },
  });
  assert.equal(await ui.text('#home-model-state'), 'Ready offline · Parakeet V3 · High quality. Transcription begins after Stop.');
  await ui.click('#home-model-info-button');
  assert.equal(await ui.evaluate(() => document.getElementById('model-info-dialog').open), true);
  const rows = await ui.evaluate(() => Array.from(document.querySelectorAll('#model-info-list > li')).map((li) => ({
    heading: li.querySelector('h3').textContent, badge: li.querySelector('.pill').textContent,
    current: li.classList.contains('current'), facts: Array.from(li.querySelectorAll('dt')).map((d) => d.textContent),
  })));
  assert.deepEqual(rows, [
    { heading: 'High quality', badge: 'Current', current: true, facts: ['Languages', 'Speed', 'RAM during transcription', 'Startup memory check', 'Best for'] },
    { heading: 'Medium quality', badge: '456 MB download', current: false, facts: ['Languages', 'Speed', 'RAM during transcription', 'Startup memory check', 'Best for'] },
  ]);
  assert.equal(await ui.evaluate(() => document.querySelector('#model-info-list li dd:nth-of-type(1)') && document.querySelectorAll('#model-info-list dd')[2].textContent),
    'About 2.5 GiB. Measured backend use; varies by device and recording. The model unloads after processing.');
  assert.deepEqual(await ui.screenshots('model-info-dialog'), []);
  await ui.click('#model-info-close-button');
  assert.equal(await ui.evaluate(() => document.getElementById('model-info-dialog').open), false);
  await ui.click('#nav-home');
  await ui.click('#home-download-model-button').catch(() => {});
  assert.equal(await ui.evaluate(() => window.__hacked ?? null), null);
  await ui.close();
});

test('a download that succeeded is not reported as failed when the model list cannot be reloaded', async () => {
  const ui = await openPage({
    answers: {
      list_models: { value: [medium({ downloaded: false }), high({ downloaded: false })] },
      download_model: { value: null },
    },
  });
  await ui.answer('list_models', { error: 'models folder unreadable' });
  await ui.click('#home-download-model-button');
  await ui.page.waitForFunction(() => document.getElementById('home-download-model-button').textContent !== 'Downloading…');
  await ui.settle();
  assert.equal(await ui.text('#home-download-model-button'), 'Download Parakeet');
  assert.equal(await ui.text('#settings-model-copy'), 'Parakeet speech model · 456 MB download. Downloads once, then transcribes offline.');
  assert.deepEqual(await ui.calls('set_model'), []);
  await ui.close();
});
