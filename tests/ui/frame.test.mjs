// The page frame: start-up, pages, toasts, the confirm dialog, notifications, theme, events.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, closeBrowser, meeting, settings } from './harness.mjs';

after(closeBrowser);

test('a clean start shows the home page, subscribes to every event once and reports nothing', async () => {
  const ui = await openPage();
  assert.equal(await ui.evaluate(() => document.body.dataset.page), 'home');
  assert.equal(await ui.evaluate(() => document.body.dataset.platform), 'linux');
  assert.equal(await ui.visible('#page-home'), true);
  for (const id of ['#page-recording', '#page-meetings', '#page-activity', '#page-settings']) {
    assert.equal(await ui.visible(id), false, id);
  }
  assert.deepEqual(await ui.evaluate(() => window.__qv.listened()), [
    'new-meeting-requested', 'direct-record-requested', 'stop-recording-requested', 'meeting-state-changed',
    'update-available', 'meeting-transcript-segment', 'meeting-finalization-progress', 'meeting-processing-progress',
    'system-audio-lost', 'meeting-processing-error', 'meeting-processing-cancelled', 'model-download-progress',
    'model-download-complete']);
  assert.deepEqual((await ui.calls()).slice(0, 2).map((c) => c.command), ['get_distribution', 'is_meeting_recording']);
  assert.deepEqual(await ui.shellCalls('globalShortcut.register'), [
    { name: 'globalShortcut.register', args: ['CmdOrCtrl+Alt+R'] },
    { name: 'globalShortcut.register', args: ['CmdOrCtrl+Alt+Shift+H'] }]);
  assert.equal((await ui.toast()).className, 'toast');
  assert.deepEqual(ui.problems, []);
  assert.deepEqual(await ui.screenshots('home-empty'), []);
  await ui.close();
});

test('start-up failures are summed up in one toast and the page stays usable', async () => {
  const ui = await openPage({
    answers: {
      list_meetings: { error: 'database is locked' },
      get_settings: { error: 'settings unreadable' },
      check_permissions: { error: 'no portal' },
    },
  });
  // A failed permission check counts as the system-managed answer and raises no toast of its own.
  assert.equal((await ui.toast()).error, 'Quorvane started without the meeting library, models: database is locked');
  assert.equal(await ui.text('#microphone-readiness-state'), 'Check input');
  assert.equal(await ui.text('#home-model-state'), 'Models unavailable: settings unreadable');
  const ui2 = await openPage({ answers: { list_meetings: { error: 'database is locked' }, get_settings: { error: 'settings unreadable' } } });
  assert.equal((await ui2.toast()).error,
    'Quorvane started without the meeting library, models: database is locked');
  await ui2.click('#nav-meetings');
  assert.equal(await ui2.evaluate(() => document.body.dataset.page), 'meetings');
  await ui.close();
  await ui2.close();
});

test('settings reset at start-up are told once, with the other start-up notices', async () => {
  const reset = 'Some settings could not be read and were reset to their defaults (theme). The file as it was is kept at /h/settings.json.unreadable.';
  const ui = await openPage({ answers: { take_settings_notice: [{ value: reset }, { value: null }] } });
  assert.equal((await ui.toast()).error, reset);
  const ui2 = await openPage({ answers: { list_meetings: { error: 'database is locked' }, take_settings_notice: { value: reset } } });
  assert.equal((await ui2.toast()).error, `Quorvane started without the meeting library: database is locked ${reset}`);
  await ui.close();
  await ui2.close();
});

test('when get_distribution fails start-up stops at once', async () => {
  const ui = await openPage({ answers: { get_distribution: { error: 'bridge gone' } } , waitForStart: false });
  await ui.page.waitForFunction(() => document.getElementById('toast-error-message').textContent !== '');
  assert.equal((await ui.toast()).error, 'Quorvane could not finish starting: bridge gone');
  assert.deepEqual((await ui.calls()).map((c) => c.command), ['get_distribution']);
  await ui.close();
});

test('toasts: a second error replaces the first with a fresh 10 s; an info shows beneath an error for its own 5 s', async () => {
  const ui = await openPage();
  await ui.emit('meeting-processing-error', { meetingId: 'a', message: 'first' });
  await ui.clock.runFor(6000);
  await ui.emit('meeting-processing-error', { meetingId: 'b', message: 'second' });
  await ui.clock.runFor(6000);
  assert.equal((await ui.toast()).error, 'second');
  await ui.emit('meeting-processing-cancelled', { meetingId: 'c' });
  let toast = await ui.toast();
  assert.equal(toast.error, 'second');
  assert.equal(toast.info, 'Transcription cancelled. The source audio is safe.');
  assert.equal(toast.className, 'toast show error');
  await ui.clock.runFor(4100);
  toast = await ui.toast();
  assert.equal(toast.error, '');
  assert.equal(toast.className, 'toast show');
  await ui.clock.runFor(1000);
  assert.equal((await ui.toast()).className, 'toast');
  await ui.emit('system-audio-lost', null);
  assert.equal((await ui.toast()).error,
    'System audio capture stopped — the playback device changed or was disconnected. The rest of this meeting records your microphone only.');
  await ui.click('#dismiss-toast');
  assert.deepEqual(await ui.toast(), { error: '', info: '', className: 'toast', host: 'body' });
  await ui.close();
});

test('a toast raised while a dialog is open shows inside it and returns to the page when it closes', async () => {
  const ui = await openPage();
  await ui.evaluate(() => document.getElementById('recording-consent-dialog').showModal());
  await ui.emit('update-available', { latest_version: '0.4.0' });
  const toast = await ui.toast();
  assert.equal(toast.host, 'recording-consent-dialog');
  assert.equal(toast.info, 'Quorvane 0.4.0 is available. See Settings → About.');
  assert.deepEqual(await ui.screenshots('consent-dialog-with-toast'), []);
  await ui.evaluate(() => document.getElementById('recording-consent-dialog').close());
  await ui.page.waitForFunction(() => document.getElementById('toast').parentElement === document.body);
  await ui.emit('update-available', {});
  assert.equal((await ui.toast()).info, 'A Quorvane update is available.');
  await ui.close();
});

test('values from the backend are shown literally, never as markup', async () => {
  const evil = '<img src=x onerror="window.__pwned=1"><b>bold</b>&amp;';
  const ui = await openPage({
    answers: {
      list_meetings: { value: [meeting({ title: evil })] },
      get_audio_inputs: { value: [{ name: evil, is_default: true }] },
    },
  });
  assert.equal(await ui.text('.recent-title'), evil);
  assert.equal(await ui.evaluate(() => document.querySelector('#home-microphone-select option').textContent), `System default · ${evil}`);
  await ui.emit('meeting-processing-error', { meetingId: 'x', message: evil });
  assert.equal((await ui.toast()).error, evil);
  await ui.emit('system-audio-lost', { message: evil });
  assert.equal((await ui.toast()).error, evil);
  assert.equal(await ui.evaluate(() => document.querySelectorAll('#page-home img, #toast img, b').length), 0);
  assert.equal(await ui.evaluate(() => window.__pwned), undefined);
  await ui.close();
});

test('asking for the recording page without a recording shows home, or the meetings page with a selection', async () => {
  const ui = await openPage();
  await ui.click('#nav-meetings');
  assert.equal(await ui.evaluate(() => document.body.dataset.page), 'meetings');
  assert.equal(await ui.evaluate(() => document.getElementById('nav-meetings').getAttribute('aria-current')), 'page');
  assert.equal(await ui.evaluate(() => document.getElementById('nav-home').getAttribute('aria-current')), 'false');
  // The tray's new-meeting request goes home.
  await ui.emit('new-meeting-requested', null);
  assert.equal(await ui.evaluate(() => document.body.dataset.page), 'home');
  await ui.page.keyboard.press('Control+,');
  assert.equal(await ui.evaluate(() => document.body.dataset.page), 'settings');
  await ui.page.keyboard.press('Control+n');
  assert.equal(await ui.evaluate(() => document.body.dataset.page), 'home');
  await ui.click('#open-jobs-button');
  assert.equal(await ui.evaluate(() => document.body.dataset.page), 'activity');
  await ui.close();
});

test('the theme: stored values other than light, dark or system become system; the settings decide after loading', async () => {
  for (const [stored, scheme, expected] of [['sepia', 'dark', 'dark'], ['light', 'dark', 'light'], ['', 'light', 'light']]) {
    const ui = await openPage({ storage: { 'quorvane-theme': stored }, colorScheme: scheme,
      answers: { get_settings: { error: 'not yet' } } });
    assert.equal(await ui.evaluate(() => document.documentElement.dataset.theme), expected, stored);
    assert.equal(await ui.storage('quorvane-theme'), stored === 'light' ? 'light' : 'system');
    await ui.close();
  }
  const ui = await openPage({ answers: { get_settings: { value: settings({ theme: 'dark' }) } } });
  assert.equal(await ui.evaluate(() => document.documentElement.dataset.theme), 'dark');
  assert.equal(await ui.storage('quorvane-theme'), 'dark');
  await ui.close();
});

test('notifications: none while the window has the focus or in silent mode; shown otherwise', async () => {
  const focused = await openPage();
  await focused.emit('meeting-processing-error', { meetingId: 'a', message: 'Model missing.' });
  await focused.settle();
  assert.deepEqual(await focused.shellCalls('notification.send'), []);
  await focused.close();

  const away = await openPage({ focused: false });
  await away.emit('meeting-processing-error', { meetingId: 'a', message: 'Model missing.' });
  await away.settle();
  assert.deepEqual((await away.shellCalls('notification.send')).map((c) => c.args[0]),
    [{ title: 'Transcription needs attention', body: 'Model missing.' }]);
  await away.close();

  const silent = await openPage({ focused: false, answers: { get_settings: { value: settings({ silent_mode_enabled: true }) } } });
  await silent.emit('system-audio-lost', 'Playback device gone.');
  await silent.settle();
  assert.deepEqual(await silent.shellCalls('notification.send'), []);
  assert.equal((await silent.toast()).error, 'Playback device gone.');
  await silent.close();
});

test('a meeting known as processing that arrives ready raises "Transcript ready" and refreshes the library', async () => {
  const processing = meeting({ status: 'processing', title: 'Design review' });
  const ui = await openPage({ focused: false, answers: { list_meetings: { value: [processing] } } });
  const before = (await ui.calls('list_meetings')).length;
  await ui.emit('meeting-state-changed', { ...processing, status: 'ready' });
  await ui.settle();
  assert.deepEqual((await ui.shellCalls('notification.send')).map((c) => c.args[0]),
    [{ title: 'Transcript ready', body: 'Design review' }]);
  // The event's meeting is in the list at once; the library is listed again a moment later.
  assert.equal(await ui.text('.recent-row .recent-status'), '');
  assert.equal((await ui.calls('list_meetings')).length, before);
  await ui.clock.runFor(1000);
  await ui.settle();
  assert.equal((await ui.calls('list_meetings')).length, before + 1);
  await ui.close();
});

test('the confirm dialog answers true for confirm and false for cancel or Escape', async () => {
  const ui = await openPage();
  // The confirm dialog is reached through a screen's action; drive its markup directly.
  const outcome = async (act) => {
    await ui.evaluate(() => {
      const dialog = document.getElementById('confirm-dialog');
      dialog.returnValue = '';
      window.__answer = new Promise((resolve) => dialog.addEventListener('close', () => resolve(dialog.returnValue === 'confirm'), { once: true }));
      dialog.showModal();
    });
    await act();
    return ui.evaluate(() => window.__answer);
  };
  assert.equal(await outcome(() => ui.click('#confirm-dialog-accept')), true);
  assert.equal(await outcome(() => ui.click('#confirm-dialog-cancel')), false);
  assert.equal(await outcome(() => ui.page.keyboard.press('Escape')), false);
  await ui.evaluate(() => document.getElementById('confirm-dialog').showModal());
  assert.deepEqual(await ui.screenshots('confirm-dialog'), []);
  await ui.close();
});

test('an uncaught script error and an unhandled rejection are reported to the log', async () => {
  const ui = await openPage();
  await ui.evaluate(() => {
    // An exception in an event listener reaches the window as an uncaught error.
    document.body.addEventListener('custom-test', () => { throw new Error('boom'); }, { once: true });
    document.body.dispatchEvent(new Event('custom-test'));
    Promise.reject(new Error('nobody listens'));
  });
  await ui.settle();
  const kinds = (await ui.calls('log_ui_diagnostic')).map((c) => c.args.kind).sort();
  assert.deepEqual(kinds, ['error', 'unhandled_rejection']);
  const error = (await ui.calls('log_ui_diagnostic')).find((c) => c.args.kind === 'error');
  assert.equal(error.args.panel, 'recording');
  assert.equal(typeof error.args.line, 'number');
  ui.problems.length = 0;
  await ui.close();
});

test('a refused event subscription stops the sequence, keeps the earlier ones and says so', async () => {
  const ui = await openPage({ failListen: ['update-available'] });
  assert.equal((await ui.toast()).error, 'Live updates are unavailable: Could not listen to update-available');
  assert.deepEqual(await ui.evaluate(() => window.__qv.listened()), [
    'new-meeting-requested', 'direct-record-requested', 'stop-recording-requested', 'meeting-state-changed']);
  await ui.close();
});

test('notification permission: asked of the shell when the web view has not decided; refused means none', async () => {
  const ui = await openPage({
    focused: false,
    shellAnswers: { 'notification.isPermissionGranted': { value: false }, 'notification.requestPermission': { value: 'denied' } },
  });
  await ui.emit('meeting-processing-error', { meetingId: 'a', message: 'Model missing.' });
  await ui.settle();
  assert.deepEqual((await ui.shellCalls()).filter((c) => c.name.startsWith('notification.')).map((c) => c.name),
    ['notification.isPermissionGranted', 'notification.requestPermission']);
  await ui.close();
});

test('the page\'s own processing ends when its meeting leaves processing, before the stop answers', async () => {
  const recording = meeting({ id: 'm1', status: 'recording', started_at: '2026-03-04T09:30:00+00:00' });
  const ui = await openPage({
    storage: { 'quorvane-recording-consent-reminder-v1': 'dismissed' },
    answers: {
      start_meeting_recording: { value: recording },
      stop_meeting_recording: { hold: true },
      list_meetings: [{ value: [] }, { value: [recording] }, { value: [{ ...recording, status: 'processing' }] }],
    },
  });
  await ui.click('#empty-start-button');
  await ui.page.waitForFunction(() => document.body.dataset.page === 'recording');
  await ui.click('#stop-meeting-button');
  assert.equal(await ui.text('#home-record-button-label'), 'Finishing previous transcript…');
  await ui.emit('meeting-state-changed', { ...recording, status: 'processing' });
  await ui.settle();
  await ui.emit('meeting-state-changed', { ...recording, status: 'ready' });
  await ui.settle();
  assert.equal(await ui.text('#home-record-button-label'), 'Start recording');
  await ui.close();
});

test('text on filled danger and teal surfaces stays readable in both themes', async () => {
  for (const theme of ['light', 'dark']) {
    const ui = await openPage({ colorScheme: theme, answers: { get_settings: { value: settings({ theme }) } } });
    assert.equal(await ui.evaluate(() => document.documentElement.dataset.theme), theme);
    const ratios = await ui.evaluate(() => {
      const probes = {
        'error toast': '<div class="toast error"><p>x</p></div>',
        'notice inside a dialog': '<div class="dialog"><div class="toast"><p>x</p></div></div>',
        'danger confirm button': '<div class="confirm-dialog danger"><button class="button primary">x</button></div>',
        'finished setup mark': '<div class="setup-item done"><span class="setup-mark">x</span></div>',
        'finished onboarding step': '<div class="onboarding-step done"><span class="step-marker">x</span></div>',
      };
      const channel = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
      const luminance = (css) => {
        const [r, g, b] = css.match(/[\d.]+/g).map(Number);
        return 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
      };
      const out = {};
      for (const [name, markup] of Object.entries(probes)) {
        const holder = document.createElement('div');
        holder.innerHTML = markup;
        document.body.append(holder);
        const inner = holder.querySelector('p, button, span') ?? holder.firstElementChild;
        const filled = inner.matches('p') ? inner.parentElement : inner;
        const fg = luminance(getComputedStyle(inner).color);
        const bg = luminance(getComputedStyle(filled).backgroundColor);
        out[name] = (Math.max(fg, bg) + 0.05) / (Math.min(fg, bg) + 0.05);
        holder.remove();
      }
      return out;
    });
    for (const [name, ratio] of Object.entries(ratios)) {
      assert.ok(ratio >= 4.5, `${theme}: ${name} has a contrast of ${ratio.toFixed(2)}`);
    }
    await ui.close();
  }
});
