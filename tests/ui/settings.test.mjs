// The settings page.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, closeBrowser, backendAnswer, settings } from './harness.mjs';

after(closeBrowser);

const PANELS = ['recording', 'transcription', 'storage', 'intelligence', 'general', 'about'];
const activePanel = (ui) => ui.evaluate(() => ({
  nav: Array.from(document.querySelectorAll('#page-settings [data-settings-panel].active')).map((b) => b.dataset.settingsPanel),
  shown: Array.from(document.querySelectorAll('#page-settings [data-settings-content]:not(.hidden)')).map((p) => p.dataset.settingsContent),
}));
const diagnostics = async (ui) => (await ui.calls('log_ui_diagnostic')).map((c) => [c.args.kind, c.args.panel]);

async function openSettingsAt(ui, panel) {
  await ui.click('#open-settings-button');
  if (panel !== 'recording') await ui.click(`[data-settings-panel="${panel}"]`);
}

test('panels: navigation, diagnostics, an unknown panel falls back to Recording, and the panel survives re-entry', async () => {
  const ui = await openPage();
  await ui.page.keyboard.press('Control+,');
  assert.equal(await ui.evaluate(() => document.body.dataset.page), 'settings');
  assert.deepEqual(await activePanel(ui), { nav: ['recording'], shown: ['recording'] });
  // The microphone chosen here lasts while Quorvane runs: the panel promises no default.
  assert.deepEqual(await ui.evaluate(() => Array.from(document.querySelectorAll('[data-settings-content="recording"] p'))
    .map((p) => p.textContent).filter((t) => /default/i.test(t))),
  ['Your side of the conversation. The choice lasts until Quorvane restarts, then the system default is used.']);
  for (const panel of PANELS) {
    await ui.click(`[data-settings-panel="${panel}"]`);
    assert.deepEqual(await activePanel(ui), { nav: [panel], shown: [panel] });
    assert.deepEqual(await ui.screenshots(`settings-${panel}`), []);
  }
  await ui.click('[data-settings-panel="general"]');
  await ui.click('#open-settings-button');
  assert.deepEqual((await activePanel(ui)).nav, ['general']);
  await ui.evaluate(() => window.dispatchEvent(new Event('focus')));
  await ui.click('#nav-home');
  await ui.click('#open-settings-button');
  assert.deepEqual((await activePanel(ui)).nav, ['recording']);
  // The Integrations panel never shows in this build; asking for it selects Recording.
  await ui.evaluate(() => document.querySelector('[data-settings-panel="integrations"]').click());
  assert.deepEqual(await activePanel(ui), { nav: ['recording'], shown: ['recording'] });
  const logged = await diagnostics(ui);
  assert.deepEqual(logged.at(-1), ['settings_invalid', 'recording']);
  assert.ok(logged.some(([kind, panel]) => kind === 'settings_resumed' && panel === 'general'));
  assert.ok(logged.some(([kind, panel]) => kind === 'settings_selected' && panel === 'intelligence'));
  // The panels shown, one at a time (not the navigation buttons).
  assert.deepEqual(new Set((await ui.calls('log_ui_diagnostic')).map((c) => c.args.visiblePanels)), new Set([1]));
  assert.equal(await ui.text('#settings-sidebar-version'), 'v0.3.4');
  assert.equal(await ui.text('#settings-version-label'), 'Quorvane v0.3.4');
  await ui.close();
});

test('storage: the used space, the recording folder and its failures', async () => {
  const sizes = [[0, 0, '0 MB across 0 meetings'], [1, 1, '1 MB across 1 meeting'],
    [999999999, 3, '1000 MB across 3 meetings'], [1500000000, 12, '1.5 GB across 12 meetings']];
  const ui = await openPage({
    answers: {
      get_meetings_storage_usage: [...sizes.map(([b, n]) => ({ value: { total_bytes: b, meeting_count: n } })), { error: 'disk gone' }],
      update_settings: [{ value: settings({ recording_directory: '/tmp/quorvane-page-test/<Meetings>' }) }, { error: 'Could not use that recording folder: Permission denied' },
        { value: settings({ recording_directory: null }) }],
      open_recording_folder: { error: 'The folder does not exist anymore' },
    },
    shellAnswers: { 'dialog.open': [{ value: null }, { value: '/tmp/quorvane-page-test/<Meetings>' }, { value: '/tmp/quorvane-page-test/other' }] },
  });
  for (const [, , text] of sizes) {
    await openSettingsAt(ui, 'storage');
    await ui.page.waitForFunction((t) => document.getElementById('settings-storage-usage').textContent === t, text);
    await ui.click('#nav-home');
  }
  await openSettingsAt(ui, 'storage');
  await ui.page.waitForFunction(() => document.getElementById('settings-storage-usage').textContent === 'Unavailable');
  assert.equal(await ui.text('#settings-recording-location'), 'App data folder (default)');
  assert.equal(await ui.visible('#reset-recording-location-button'), false);
  await ui.click('#choose-recording-location-button');   // cancelled: nothing happens
  await ui.settle();
  assert.deepEqual(await ui.calls('update_settings'), []);
  await ui.click('#choose-recording-location-button');
  await ui.page.waitForFunction(() => document.getElementById('toast-message').textContent !== '');
  assert.equal((await ui.toast()).info, 'New recordings will be stored in the selected folder.');
  assert.equal(await ui.text('#settings-recording-location'), '/tmp/quorvane-page-test/<Meetings>');
  assert.equal(await ui.evaluate(() => document.getElementById('settings-recording-location').title), '/tmp/quorvane-page-test/<Meetings>');
  assert.deepEqual((await ui.shellCalls('dialog.open'))[0].args,
    [{ directory: true, multiple: false, title: 'Choose where Quorvane stores new recordings' }]);
  await ui.click('#choose-recording-location-button');
  await ui.page.waitForFunction(() => document.getElementById('toast-error-message').textContent !== '');
  assert.equal((await ui.toast()).error, 'Could not use that folder: Could not use that recording folder: Permission denied');
  assert.equal(await ui.text('#settings-recording-location'), '/tmp/quorvane-page-test/<Meetings>');
  await ui.click('#reset-recording-location-button');
  await ui.page.waitForFunction(() => document.getElementById('settings-recording-location').textContent === 'App data folder (default)');
  assert.equal((await ui.toast()).info, 'New recordings will use the default app data folder.');
  assert.deepEqual((await ui.calls('update_settings')).map((c) => c.args.updates),
    [{ recording_directory: '/tmp/quorvane-page-test/<Meetings>' }, { recording_directory: '/tmp/quorvane-page-test/other' }, { recording_directory: null }]);
  await ui.click('#reveal-recording-location-button');
  await ui.page.waitForFunction(() => document.getElementById('toast-error-message').textContent === 'The folder does not exist anymore');
  await ui.close();
});

test('keeping audio: which changes ask first, declining restores the list, and the removed count', async () => {
  const after = (count, text = false) => ({ value: settings({ audio_retention_count: count, delete_audio_after_transcript: text }) });
  const ui = await openPage({
    answers: {
      get_settings: { value: settings({ audio_retention_count: 0 }) },
      update_settings: [after(25), after(50), after(50, true), after(0)],
      apply_audio_retention: [{ value: 1 }, { value: 0 }, { value: 7 }, { error: 'Audio retention worker stopped: busy' }],
      get_meetings_storage_usage: { value: { total_bytes: 0, meeting_count: 0 } },
    },
  });
  await openSettingsAt(ui, 'storage');
  const choose = async (value) => ui.page.selectOption('#settings-audio-retention-select', value);
  const confirmShown = () => ui.evaluate(() => document.getElementById('confirm-dialog').open);
  const value = () => ui.evaluate(() => document.getElementById('settings-audio-retention-select').value);

  await choose('25');                                     // All meetings -> 25: asks
  assert.equal(await confirmShown(), true);
  assert.equal(await ui.text('#confirm-dialog-title'), 'Keep audio for the last 25 meetings only?');
  assert.deepEqual(await ui.screenshots('settings-retention-confirm'), []);
  await ui.click('#confirm-dialog-cancel');
  await ui.page.waitForFunction(() => document.getElementById('settings-audio-retention-select').value === '0');
  assert.deepEqual(await ui.calls('update_settings'), []);

  await choose('25');
  await ui.click('#confirm-dialog-accept');
  await ui.page.waitForFunction(() => document.getElementById('toast-message').textContent !== '');
  assert.equal((await ui.toast()).info, 'Removed audio from 1 meeting. Their transcripts and notes are kept.');
  await choose('50');                                     // 25 -> 50: no question
  await ui.settle();
  assert.equal(await confirmShown(), false);
  await choose('text');                                   // a count -> text only: asks with its own text
  assert.equal(await ui.text('#confirm-dialog-title'), 'Keep only transcripts and text?');
  assert.equal(await ui.text('#confirm-dialog-accept'), 'Delete audio and keep text');
  await ui.click('#confirm-dialog-accept');
  await ui.page.waitForFunction(() => document.getElementById('toast-message').textContent.startsWith('Removed audio from 7 meetings'));
  assert.equal(await ui.text('#audio-retention-copy'),
    'Audio is deleted once its transcript is ready, which saves the most space. You can no longer play or retranscribe those meetings. Failed or empty transcriptions keep their audio so you can retry.');
  await choose('0');                                      // back to All meetings: no question; the cleanup fails
  await ui.page.waitForFunction(() => document.getElementById('toast-error-message').textContent !== '');
  assert.equal((await ui.toast()).error, 'Could not update audio storage: Audio retention worker stopped: busy');
  assert.equal(await value(), '0');
  assert.deepEqual((await ui.calls('update_settings')).map((c) => c.args.updates), [
    { delete_audio_after_transcript: false, audio_retention_count: 25 },
    { delete_audio_after_transcript: false, audio_retention_count: 50 },
    { delete_audio_after_transcript: true, audio_retention_count: 50 },
    { delete_audio_after_transcript: false, audio_retention_count: 0 },
  ]);
  await ui.close();
});

test('stored values of the wrong kind read as their defaults', async () => {
  const ui = await openPage({
    answers: {
      get_settings: { value: settings({ audio_retention_count: 37, theme: 'purple', notifications_enabled: 'no', hide_dock_icon: 'yes',
        meeting_quick_actions: 'summary_prompt', meeting_custom_prompts: [{ id: 'c1', name: '<b>Risks</b>', prompt: 'x' }] }) },
    },
    storage: { 'quorvane-recording-consent-reminder-v1': 'maybe' },
  });
  await ui.answer('is_autostart_enabled', { error: 'No autostart folder' });
  await openSettingsAt(ui, 'storage');
  assert.equal(await ui.evaluate(() => document.getElementById('settings-audio-retention-select').value), '0');
  await ui.click('[data-settings-panel="general"]');
  assert.deepEqual(await ui.evaluate(() => ['system', 'light', 'dark'].filter((t) => document.getElementById(`theme-${t}`).checked)), ['system']);
  assert.equal(await ui.evaluate(() => document.getElementById('settings-notifications-toggle').checked), true);
  assert.equal(await ui.evaluate(() => document.getElementById('settings-hide-dock-icon-toggle').checked), false);
  assert.equal(await ui.text('#settings-launch-login-copy'), 'Not available in this build.');
  assert.equal(await ui.evaluate(() => document.getElementById('settings-launch-login-toggle').disabled), true);
  await ui.click('[data-settings-panel="recording"]');
  assert.equal(await ui.evaluate(() => document.getElementById('settings-consent-toggle').checked), true);
  await ui.click('[data-settings-panel="intelligence"]');
  assert.equal(await ui.text('#settings-actions-copy'), 'Summary, Action items.');
  await ui.close();

  const custom = await openPage({
    answers: { get_settings: { value: settings({ meeting_quick_actions: ['copy_summary', 'c1', 'summary_prompt', 'copy_transcript', 'gone'],
      meeting_custom_prompts: [{ id: 'c1', name: '<img src=x onerror="window.__hacked=1">', prompt: 'x' }] }) } },
  });
  await openSettingsAt(custom, 'intelligence');
  assert.equal(await custom.text('#settings-actions-copy'), 'Summary, <img src=x onerror="window.__hacked=1">.');
  assert.equal(await custom.evaluate(() => document.querySelectorAll('#page-settings img').length), 0);
  await custom.close();
  const none = await openPage({ answers: { get_settings: { value: settings({ meeting_quick_actions: ['copy_transcript'] }) } } });
  await openSettingsAt(none, 'intelligence');
  assert.equal(await none.text('#settings-actions-copy'), 'No meeting actions selected yet.');
  await none.close();
});

test('general: theme, launch at login, notifications, tray only and the consent reminder', async () => {
  const ui = await openPage({
    answers: {
      is_autostart_enabled: [{ value: false }, { value: true }, { value: true }],
      enable_autostart: { value: null },
      disable_autostart: { error: 'No such autostart entry' },
      update_settings: [{ value: settings({ theme: 'dark' }) }, { value: settings({ theme: 'dark', notifications_enabled: false }) },
        { value: settings({ theme: 'dark', notifications_enabled: true }) }, { error: 'The main window is not available yet' },
        { value: settings({ theme: 'dark', hide_dock_icon: true }) }],
    },
    shellAnswers: { 'notification.isPermissionGranted': { value: false } },
  });
  await openSettingsAt(ui, 'general');
  await ui.click('label:has(#theme-dark)');
  await ui.page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
  assert.equal(await ui.storage('quorvane-theme'), 'dark');

  assert.equal(await ui.text('#settings-launch-login-copy'), 'Ready before your first meeting.');
  await ui.click('label:has(#settings-launch-login-toggle)');
  await ui.page.waitForFunction(() => document.getElementById('toast-message').textContent === 'Quorvane will start when you sign in.');
  assert.equal(await ui.evaluate(() => document.getElementById('settings-launch-login-toggle').checked), true);
  await ui.click('label:has(#settings-launch-login-toggle)');
  await ui.page.waitForFunction(() => document.getElementById('toast-error-message').textContent === 'No such autostart entry');
  await ui.settle();
  assert.equal(await ui.evaluate(() => document.getElementById('settings-launch-login-toggle').checked), true);

  await ui.click('label:has(#settings-notifications-toggle)');
  await ui.click('label:has(#settings-notifications-toggle)');
  await ui.page.waitForFunction(() => document.getElementById('settings-notifications-toggle').checked);
  await ui.settle();
  assert.deepEqual((await ui.shellCalls()).filter((c) => c.name === 'notification.requestPermission').length, 1);

  await ui.click('label:has(#settings-hide-dock-icon-toggle)');
  await ui.page.waitForFunction(() => document.getElementById('toast-error-message').textContent.startsWith('Could not change'));
  assert.equal((await ui.toast()).error, 'Could not change app visibility: The main window is not available yet');
  assert.equal(await ui.evaluate(() => document.getElementById('settings-hide-dock-icon-toggle').checked), false);
  await ui.click('label:has(#settings-hide-dock-icon-toggle)');
  await ui.page.waitForFunction(() => document.getElementById('toast-message').textContent === 'Quorvane will stay available from the system tray.');
  assert.equal(await ui.text('#settings-app-presence-copy'), 'Hidden from the taskbar; Quorvane stays available in the system tray.');
  assert.deepEqual((await ui.calls('update_settings')).map((c) => c.args.updates), [
    { theme: 'dark' }, { notifications_enabled: false }, { notifications_enabled: true }, { hide_dock_icon: true }, { hide_dock_icon: true }]);

  await ui.click('[data-settings-panel="recording"]');
  await ui.click('label:has(#settings-consent-toggle)');
  assert.equal(await ui.storage('quorvane-recording-consent-reminder-v1'), 'dismissed');
  assert.equal((await ui.toast()).info, 'The consent reminder is off.');
  await ui.click('label:has(#settings-consent-toggle)');
  assert.equal(await ui.storage('quorvane-recording-consent-reminder-v1'), 'shown');
  assert.equal((await ui.toast()).info, 'The consent reminder shows before each recording.');
  await ui.close();
});

test('shortcut capture: modifiers, refusals, a taken combination and saving', async () => {
  const ui = await openPage({
    answers: { update_settings: [{ value: settings({ record_shortcut: 'CmdOrCtrl+Shift+H' }) }, { value: settings({ record_shortcut: 'F9' }) }] },
  });
  await openSettingsAt(ui, 'general');
  const note = () => ui.text('#record-shortcut-copy');
  await ui.click('#record-shortcut-button');
  assert.equal(await ui.text('#record-shortcut-button'), 'Press keys…');
  assert.equal(await note(), 'Press the new combination now · Esc keeps the current one.');
  assert.deepEqual(await ui.screenshots('settings-shortcut-capture'), []);
  await ui.page.keyboard.press('Shift');
  assert.equal(await note(), 'Press the new combination now · Esc keeps the current one.');
  await ui.page.keyboard.press('k');
  assert.equal(await note(), 'Add at least one modifier (Ctrl, Super, Alt, or Shift) · Esc cancels.');
  await ui.page.keyboard.press('Control+Alt+Shift+H');
  assert.equal(await note(), 'Already used by the other Quorvane shortcut. Try another · Esc cancels.');
  await ui.page.keyboard.press('Control+CapsLock');
  assert.equal(await note(), 'That key cannot be used. Try another · Esc cancels.');
  await ui.shellAnswer('globalShortcut.register', [{ error: 'taken' }, { value: null }]);
  await ui.page.keyboard.press('Control+Alt+KeyJ');
  await ui.page.waitForFunction(() => document.getElementById('record-shortcut-copy').textContent.startsWith('That combination'));
  assert.equal(await note(), 'That combination is taken by another app. Try another · Esc cancels.');
  await ui.shellAnswer('globalShortcut.register', { value: null });
  await ui.page.keyboard.press('Control+Shift+H');
  await ui.page.waitForFunction(() => document.getElementById('record-shortcut-button').textContent === 'Ctrl+Shift+H');
  assert.equal((await ui.toast()).info, 'Shortcut saved: Ctrl+Shift+H.');
  assert.equal(await note(), 'Toggles the recorder from any app.');
  assert.deepEqual(await ui.evaluate(() => window.__qv.registeredShortcuts()).then((s) => s.sort()),
    ['CmdOrCtrl+Alt+Shift+H', 'CmdOrCtrl+Shift+H']);
  // A lone function key is accepted; Escape and a pointer press end a capture unchanged.
  await ui.click('#record-shortcut-button');
  await ui.page.keyboard.press('F9');
  await ui.page.waitForFunction(() => document.getElementById('record-shortcut-button').textContent === 'F9');
  await ui.click('#highlight-shortcut-button');
  await ui.page.keyboard.press('Escape');
  assert.equal(await ui.text('#highlight-shortcut-button'), 'Ctrl+Alt+Shift+H');
  await ui.click('#highlight-shortcut-button');
  await ui.click('[data-settings-content="general"] .settings-head h2');
  assert.equal(await ui.text('#highlight-shortcut-button'), 'Ctrl+Alt+Shift+H');
  assert.deepEqual((await ui.calls('update_settings')).map((c) => c.args.updates),
    [{ record_shortcut: 'CmdOrCtrl+Shift+H' }, { record_shortcut: 'F9' }]);
  // Keys pressed during a capture reach no other handler.
  assert.equal(await ui.evaluate(() => document.body.dataset.page), 'settings');
  await ui.close();
});

test('about: checking for updates, the release page, "Up to date" for 2.2 s, failures and a managed install', async () => {
  const ui = await openPage({
    answers: {
      force_check_update: [
        { value: { update_available: false, latest_version: '0.3.4', description: '', current_version: '0.3.4', managed_by_store: false } },
        { error: 'Could not check for updates: timed out' },
        { value: { update_available: true, latest_version: '0.4.0', description: 'Faster <b>imports</b>. ', current_version: '0.3.4', managed_by_store: false } },
      ],
      open_url: { value: null },
    },
  });
  await openSettingsAt(ui, 'about');
  assert.equal(await ui.text('#settings-update-copy'), 'Preview release channel');
  await ui.click('#check-settings-update-button');
  await ui.page.waitForFunction(() => document.getElementById('check-settings-update-button').textContent === 'Up to date');
  assert.equal(await ui.text('#settings-update-copy'), 'Up to date · Quorvane 0.3.4');
  await ui.clock.runFor(2300);
  assert.equal(await ui.text('#check-settings-update-button'), 'Check for updates');
  assert.equal(await ui.evaluate(() => document.getElementById('check-settings-update-button').disabled), false);
  await ui.click('#check-settings-update-button');
  await ui.page.waitForFunction(() => document.getElementById('check-settings-update-button').textContent === 'Try again');
  // The backend's reason stays in the panel (the toast vanishes); a network fault may pass.
  assert.equal(await ui.text('#settings-update-copy'), 'Could not check for updates: timed out');
  assert.equal((await ui.toast()).error, 'Could not check for updates: Could not check for updates: timed out');
  await ui.click('#check-settings-update-button');
  await ui.page.waitForFunction(() => document.getElementById('check-settings-update-button').textContent === 'View release');
  assert.equal(await ui.text('#settings-update-copy'), 'Version 0.4.0 is available. Faster <b>imports</b>.');
  assert.deepEqual(await ui.screenshots('settings-about-update'), []);
  await ui.click('#check-settings-update-button');
  await ui.settle();
  assert.equal((await ui.calls('force_check_update')).length, 3);
  assert.deepEqual((await ui.calls('open_url')).map((c) => c.args), [{ url: 'https://quorvane.app/releases' }]);
  await ui.close();

  const managed = await openPage({
    answers: { get_update_status: { value: { update_available: false, latest_version: '0.3.4', description: '', current_version: '0.3.4', managed_by_store: true } } },
    shellAnswers: { 'app.getVersion': { error: 'no shell' } },
  });
  await openSettingsAt(managed, 'about');
  assert.equal(await managed.text('#check-settings-update-button'), 'Managed by package manager');
  assert.equal(await managed.evaluate(() => document.getElementById('check-settings-update-button').disabled), true);
  assert.equal(await managed.text('#settings-update-copy'), 'Updates are installed automatically by your package manager.');
  assert.equal(await managed.text('#settings-version-label'), 'Quorvane v0.1.10');
  await managed.close();
});

test('about: the build without an update service shows the backend\'s reason and offers no "Try again"', async () => {
  const refusal = backendAnswer('force_check_update');
  const ui = await openPage({ answers: { force_check_update: refusal } });
  await openSettingsAt(ui, 'about');
  await ui.click('#check-settings-update-button');
  await ui.page.waitForFunction(() => document.getElementById('check-settings-update-button').textContent !== 'Checking…');
  assert.equal(await ui.text('#settings-update-copy'), refusal.error);
  assert.match(refusal.error, /no update service address/);
  assert.equal(await ui.text('#check-settings-update-button'), 'Not available');
  assert.equal(await ui.evaluate(() => document.getElementById('check-settings-update-button').disabled), true);
  assert.deepEqual(await ui.screenshots('settings-about-no-update-service'), []);
  await ui.close();
});

test('mic check: starts, shows the level and word, marks the microphone heard, and stops on leaving the page', async () => {
  const ui = await openPage({ answers: { get_mic_test_level: { value: 0.0316 }, start_mic_test: { hold: true } } });
  await openSettingsAt(ui, 'recording');
  await ui.page.selectOption('#settings-microphone-select', 'USB Headset');
  await ui.click('#settings-mic-test-button');
  assert.equal(await ui.text('#settings-mic-test-copy'), 'Starting microphone…');
  assert.equal(await ui.evaluate(() => document.getElementById('settings-mic-test-button').disabled), true);
  await ui.page.waitForFunction(() => true);
  while ((await ui.heldCount('start_mic_test')) === 0) await ui.settle();
  await ui.release('start_mic_test', { value: null });
  await ui.page.waitForFunction(() => document.getElementById('settings-mic-test-button').textContent === 'Stop');
  await ui.clock.runFor(130);
  await ui.page.waitForFunction(() => document.getElementById('settings-mic-test-copy').textContent.startsWith('Listening'));
  assert.equal(await ui.text('#settings-mic-test-copy'), 'Listening… your voice is clear.');
  assert.equal(await ui.visible('#settings-mic-test-meter'), true);
  assert.equal(await ui.storage('quorvane-mic-confirmed'), 'true');
  assert.deepEqual((await ui.calls('start_mic_test')).map((c) => c.args), [{ microphoneName: 'USB Headset' }]);
  assert.deepEqual(await ui.screenshots('settings-mic-check'), []);
  await ui.click('#nav-home');
  await ui.settle();
  assert.equal((await ui.calls('stop_mic_test')).length, 1);
  assert.equal(await ui.text('#settings-mic-test-copy'), 'Make sure your microphone is picking you up.');
  assert.equal(await ui.text('#settings-mic-test-button'), 'Test');
  const polls = (await ui.calls('get_mic_test_level')).length;
  await ui.clock.runFor(1000);
  assert.equal((await ui.calls('get_mic_test_level')).length, polls);
  await ui.close();

  // After a failed start no check runs: the next press starts one.
  const failing = await openPage({ answers: { start_mic_test: [{ error: 'No microphone is available' }, { value: null }] } });
  await openSettingsAt(failing, 'recording');
  await failing.click('#settings-mic-test-button');
  await failing.page.waitForFunction(() => document.getElementById('settings-mic-test-copy').textContent === 'No microphone is available');
  assert.equal(await failing.evaluate(() => document.getElementById('settings-mic-test-button').disabled), false);
  assert.equal(await failing.text('#settings-mic-test-button'), 'Test');
  await failing.click('#settings-mic-test-button');
  await failing.page.waitForFunction(() => document.getElementById('settings-mic-test-button').textContent === 'Stop');
  assert.equal((await failing.calls('start_mic_test')).length, 2);
  await failing.close();
});

test('opening the settings closes the onboarding and puts the audio help back', async () => {
  const ui = await openPage();
  await ui.click('#open-settings-button');
  await ui.click('#settings-audio-permissions-button');
  assert.equal(await ui.evaluate(() => document.getElementById('audio-permissions-dialog').open), true);
  await ui.page.keyboard.press('Escape');
  await ui.page.waitForFunction(() => document.getElementById('audio-permission-help').parentElement.id === 'onboarding-permission-host');
  await ui.click('#nav-home');
  await ui.click('#open-setup-button');
  await ui.page.keyboard.press('Control+,');   // ignored while a dialog is open
  assert.equal(await ui.evaluate(() => document.getElementById('onboarding-dialog').open), true);
  await ui.evaluate(() => document.getElementById('home-model-link').click());
  assert.equal(await ui.evaluate(() => document.getElementById('onboarding-dialog').open), false);
  assert.deepEqual(await activePanel(ui), { nav: ['transcription'], shown: ['transcription'] });
  await ui.close();
});
