// The real program and the desktop around it, under X with a private session bus: the page's
// shell functions (clipboard, file dialogs, notifications through a real notification server,
// global shortcuts pressed with xdotool, application and window), launch at login, and the
// commands that hand addresses, folders and settings pages to the desktop.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { existsSync, readFileSync, realpathSync, writeFileSync, chmodSync } from 'node:fs';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { after, before, describe, test } from 'node:test';

import { automation, binary, busctl, skipReason, sleep, startApp, waitFor } from './harness.mjs';

const skip = skipReason();
if (skip) {
  console.log(`skipped: ${skip}`);
  process.exit(77);
}
const run = promisify(execFile);

// xdotool walks every window of the display; one that another client destroys during the walk
// ends the search with BadWindow, so a failed search is tried again.
const findWindow = (env, ...then) => waitFor('the window on the display', async () => {
  const { stdout } = await run('xdotool', ['search', '--onlyvisible', '--name', '^Quorvane$', ...then], { env });
  return stdout.trim() || null;
});

// Runs an async page script that calls window.quorvane.shell; { ok, value } or { ok: false, error }.
const SHELL_CALL = `
  const [path, args, done] = arguments;
  const parts = path.split('.');
  const name = parts.pop();
  let owner = window.quorvane.shell;
  for (const part of parts) owner = owner[part];
  Promise.resolve().then(() => owner[name](...args)).then(
    (value) => done({ ok: true, value }),
    (error) => done({ ok: false, error, type: typeof error }));`;

// A notification server (dunst) on the program's bus that writes down every notification.
async function startNotificationServer(environment) {
  const log = join(environment.home, 'notifications.log');
  const script = join(environment.home, 'record-notification.sh');
  writeFileSync(script, `#!/bin/sh\nprintf '%s\\t%s\\t%s\\n' "$1" "$2" "$3" >> '${log}'\n`);
  chmodSync(script, 0o755);
  const config = join(environment.home, 'dunstrc');
  writeFileSync(config, `[global]\n    markup = full\n[record]\n    summary = "*"\n    script = ${script}\n`);
  const server = spawn('dunst', ['-config', config], { env: environment.env, stdio: 'ignore' });
  await waitFor('the notification server', async () => {
    const answer = await busctl(environment, 'call', 'org.freedesktop.DBus', '/org/freedesktop/DBus',
      'org.freedesktop.DBus', 'NameHasOwner', 's', 'org.freedesktop.Notifications');
    return answer.data[0];
  });
  return {
    received: () => (existsSync(log) ? readFileSync(log, 'utf8').split('\n').filter(Boolean).map((l) => l.split('\t')) : []),
    stop: () => server.kill('SIGTERM'),
  };
}

describe('the desktop around the page', () => {
  let app;
  let env;
  let notifications;
  const shell = (path, ...args) => app.executeAsync(SHELL_CALL, [path, args]);

  before(async () => {
    app = await startApp();
    env = app.environment;
    notifications = await startNotificationServer(env);
  });
  after(async () => {
    if (notifications) notifications.stop();
    if (app) await app.stop();
  });

  test('no function the page can reach shows a secret in its text', async () => {
    const texts = await app.execute(`
      const seen = [];
      const visited = new Set();
      const visit = (value) => {
        if (!value || visited.has(value)) return;
        visited.add(value);
        if (typeof value === 'function') seen.push(Function.prototype.toString.call(value));
        if (typeof value === 'object') for (const key of Object.keys(value)) visit(value[key]);
      };
      visit(window.quorvane);
      visit(window.__quorvaneDispatch);
      return seen;`);
    assert.ok(texts.length >= 19, `${texts.length} functions`);
    for (const text of texts) assert.doesNotMatch(text, /[A-Za-z0-9]{40}/);
  });

  test('writes the clipboard and offers no way to read it', async () => {
    const text = 'Transcript \u2014 caf\u00e9 <b>&</b>';
    assert.deepEqual(await shell('clipboard.writeText', text), { ok: true, value: null });
    assert.equal((await automation(env, 'ReadClipboard')).data[0], text);
    assert.equal(await app.execute('return typeof window.quorvane.shell.clipboard.readText;'), 'undefined');
  });

  test('file dialogs open and answer the chosen paths, or null when cancelled', async () => {
    const chosen = join(env.home, 'interview.mp3');
    await automation(env, 'QueueDialogAnswer', 'as', 1, chosen);
    const opened = await shell('dialog.open', {
      title: 'Import audio', multiple: false, filters: [{ name: 'Audio', extensions: ['mp3', 'wav'] }],
    });
    assert.deepEqual(opened, { ok: true, value: chosen });

    await automation(env, 'QueueDialogAnswer', 'as', 2, '/a/one.wav', '/a/two.wav');
    assert.deepEqual(await shell('dialog.open', { multiple: true }), { ok: true, value: ['/a/one.wav', '/a/two.wav'] });

    await automation(env, 'QueueDialogAnswer', 'as', 0);
    assert.deepEqual(await shell('dialog.save', { title: 'Export', defaultPath: join(env.home, 'notes.md') }),
      { ok: true, value: null });

    const requests = (await automation(env, 'DialogRequests')).data[0].map((r) => JSON.parse(r));
    assert.deepEqual(requests.map((r) => [r.kind, r.title ?? null]),
      [['open', 'Import audio'], ['open', null], ['save', 'Export']]);
  });

  test('notifications reach the notification server with the body as plain text', async () => {
    assert.deepEqual(await shell('notification.isPermissionGranted'), { ok: true, value: true });
    assert.deepEqual(await shell('notification.requestPermission'), { ok: true, value: 'granted' });
    assert.deepEqual(await shell('notification.send', { title: 'Transcript ready', body: 'Weekly <sync> & notes' }),
      { ok: true, value: null });
    const received = await waitFor('the notification', async () => {
      const got = notifications.received();
      return got.length ? got : null;
    });
    assert.deepEqual(received, [['Quorvane', 'Transcript ready', 'Weekly &lt;sync&gt; &amp; notes']]);
    assert.deepEqual((await automation(env, 'SentNotifications')).data[0], [['Transcript ready', 'Weekly <sync> & notes']]);
  });

  test('a global shortcut pressed on the desktop reaches the page\'s handler', async () => {
    await app.execute(`window.__presses = [];`);
    const registered = await app.executeAsync(`
      const done = arguments[0];
      window.quorvane.shell.globalShortcut.register('CmdOrCtrl+Alt+R', (e) => window.__presses.push(e))
        .then((v) => done({ ok: true, value: v }), (e) => done({ ok: false, error: e }));`);
    assert.deepEqual(registered, { ok: true, value: null });
    assert.deepEqual(await shell('globalShortcut.isRegistered', 'CmdOrCtrl+Alt+R'), { ok: true, value: true });
    assert.deepEqual(await shell('globalShortcut.isRegistered', 'F9'), { ok: true, value: false });

    await findWindow(env.env);
    await run('xdotool', ['key', 'ctrl+alt+r'], { env: env.env });
    // Seen once in many runs on a loaded machine: the press never arrived. A user would press
    // again, and so does the test, once, saying so with where the X focus was; a grab or a
    // delivery that does not work misses the second press too.
    const pressed = Date.now();
    let again = false;
    let presses = await waitFor('the press', async () => {
      const got = await app.execute('return window.__presses;');
      if (got.length) return got;
      if (!again && Date.now() - pressed > 15000) {
        again = true;
        const focus = await run('xdotool', ['getwindowfocus'], { env: env.env }).then((r) => r.stdout.trim(), (e) => String(e.stderr || e).trim());
        console.log(`# the shortcut's press did not arrive in 15 s (X focus: ${focus}); pressing again`);
        await run('xdotool', ['key', 'ctrl+alt+r'], { env: env.env });
      }
      return null;
    }, 40000);
    if (again) {
      await sleep(1000);  // the first press may still come in late
      presses = await app.execute('return window.__presses;');
    }
    assert.deepEqual(presses[0], { shortcut: 'CmdOrCtrl+Alt+R', state: 'Pressed' });
    assert.ok(presses.length <= (again ? 2 : 1), JSON.stringify(presses));
    const seen = presses.length;

    assert.deepEqual(await shell('globalShortcut.unregister', 'CmdOrCtrl+Alt+R'), { ok: true, value: null });
    assert.deepEqual(await shell('globalShortcut.isRegistered', 'CmdOrCtrl+Alt+R'), { ok: true, value: false });
    await run('xdotool', ['key', 'ctrl+alt+r'], { env: env.env });
    await sleep(500);
    assert.equal((await app.execute('return window.__presses.length;')), seen);

    const unknown = await app.executeAsync(`
      const done = arguments[0];
      window.quorvane.shell.globalShortcut.register('CmdOrCtrl+Foo', () => {})
        .then((v) => done({ ok: true, value: v }), (e) => done({ ok: false, error: e, type: typeof e }));`);
    assert.deepEqual(unknown, { ok: false, type: 'string', error: 'Unknown key Foo in the shortcut CmdOrCtrl+Foo' });
  });

  test('files dragged onto the window reach the page with their paths', async () => {
    await app.execute(`window.__drops = [];
      window.__stopDrops = window.quorvane.shell.onDragDrop((e) => window.__drops.push(e));`);
    const files = [join(env.home, 'Weekly sync.mp3'), join(env.home, 'caf\u00e9 #2.wav')];
    for (const file of files) writeFileSync(file, 'x');
    const source = spawn('/usr/bin/python3', [new URL('./drag_source.py', import.meta.url).pathname, ...files], {
      env: env.env, stdio: ['ignore', 'pipe', 'inherit'],
    });
    try {
      await new Promise((resolve, reject) => {
        source.stdout.on('data', (chunk) => { if (String(chunk).includes('ready')) resolve(); });
        source.on('exit', (code) => reject(new Error(`the drag source ended with ${code}`)));
      });
      const geometryText = await findWindow(env.env, 'getwindowgeometry', '--shell');
      const geometry = Object.fromEntries(geometryText.split('\n').map((l) => l.split('=')).map(([k, v]) => [k, Number(v)]));
      const [x, y] = [geometry.X + 300, geometry.Y + 200];
      const drag = async (...moves) => run('xdotool', moves.flat().map(String), { env: env.env });

      // Dropped: enter, over, drop with the paths.
      await drag(['mousemove', 80, 60, 'mousedown', 1, 'sleep', 0.2, 'mousemove', 90, 70, 'sleep', 0.2, 'mousemove', 110, 90,
        'sleep', 0.2, 'mousemove', x, y, 'sleep', 0.4, 'mousemove', x + 20, y + 10, 'sleep', 0.4, 'mouseup', 1]);
      const dropped = await waitFor('the drop', async () => {
        const got = await app.execute('return window.__drops;');
        return got.some((e) => e.type === 'drop') ? got : null;
      });
      assert.deepEqual([...new Set(dropped.map((e) => e.type))], ['enter', 'over', 'drop']);
      const drop = dropped.find((e) => e.type === 'drop');
      assert.deepEqual(drop.paths, files);
      // The page stays where it is: the drop is not a navigation.
      assert.equal(await app.execute('return location.href;'), 'quorvane://localhost/index.html');

      // Over the window and back out: enter, over, leave.
      await app.execute('window.__drops = [];');
      await drag(['mousemove', 80, 60, 'mousedown', 1, 'sleep', 0.2, 'mousemove', 90, 70, 'sleep', 0.2, 'mousemove', 110, 90,
        'sleep', 0.2, 'mousemove', x, y, 'sleep', 0.4, 'mousemove', x + 20, y + 10, 'sleep', 0.4, 'mousemove', 80, 60,
        'sleep', 0.4, 'mouseup', 1]);
      const left = await waitFor('the leave', async () => {
        const got = await app.execute('return window.__drops;');
        return got.some((e) => e.type === 'leave') ? got : null;
      });
      const kinds = [...new Set(left.map((e) => e.type))];
      assert.deepEqual(kinds, ['enter', 'over', 'leave']);
      assert.deepEqual(left[0].paths, files);
      assert.equal(typeof left[0].position.x, 'number');

      await app.execute('window.__stopDrops();');
    } finally {
      source.kill('SIGTERM');
    }
  });

  test('answers the application\'s name and version and brings the window forward', async () => {
    assert.deepEqual(await shell('app.getVersion'), { ok: true, value: '0.3.4' });
    assert.deepEqual(await shell('app.getName'), { ok: true, value: 'Quorvane' });
    for (const call of ['window.show', 'window.unminimize', 'window.setFocus']) {
      assert.deepEqual(await shell(call), { ok: true, value: null }, call);
    }
  });

  test('launch at login writes, reads back and removes the autostart entry', async () => {
    const entry = join(env.config, 'autostart', 'quorvane.desktop');
    assert.deepEqual(await app.invoke('is_autostart_enabled'), { ok: true, value: false });
    assert.deepEqual(await app.invoke('enable_autostart'), { ok: true, value: null });
    assert.deepEqual(await app.invoke('is_autostart_enabled'), { ok: true, value: true });
    const text = readFileSync(entry, 'utf8');
    assert.match(text, /^\[Desktop Entry\]\n/);
    assert.ok(text.includes(`\nExec="${realpathSync(binary)}"\n`), text);

    // Switched off in the desktop's start-up settings.
    writeFileSync(entry, `${text}Hidden=true\n`);
    assert.deepEqual(await app.invoke('is_autostart_enabled'), { ok: true, value: false });

    assert.deepEqual(await app.invoke('disable_autostart'), { ok: true, value: null });
    assert.equal(existsSync(entry), false);
    assert.deepEqual(await app.invoke('is_autostart_enabled'), { ok: true, value: false });
    assert.deepEqual(await app.invoke('disable_autostart'), { ok: true, value: null });
  });

  test('refuses what may not leave the program', async () => {
    for (const url of ['http://quorvane.app', 'HTTPS://quorvane.app', 'mailto:someone@example.com?subject=x']) {
      assert.deepEqual(await app.invoke('open_url', { url }), {
        ok: false, type: 'string', error: 'Only https URLs and the Quorvane support email are allowed',
      });
    }
    assert.deepEqual(await app.invoke('open_meeting_folder', { path: join(env.home, 'gone', 'microphone.wav') }), {
      ok: false, type: 'string', error: 'The folder does not exist anymore',
    });
    assert.deepEqual(await app.invoke('open_privacy_settings', { pane: 'camera' }), {
      ok: false, type: 'string', error: 'Unknown privacy pane',
    });
    assert.deepEqual(await app.invoke('check_permissions'), {
      ok: true, value: { microphone: 'managed_by_system', system_audio: 'granted', accessibility: 'granted' },
    });
  });
});
