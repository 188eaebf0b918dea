// The real program driven through WebKitWebDriver under X: the page, the command bridge,
// events, the asset scheme, the window, the tray and single instance.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, symlinkSync, writeFileSync } from 'node:fs';
import { connect } from 'node:net';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  LOAD_AUDIO, automation, busctl, chooseTrayItem, launch, makeEnvironment, skipReason, startApp, trayMenu, trayProperty, waitFor,
  windowInfo,
} from './harness.mjs';

const skip = skipReason();
if (skip) {
  console.log(`skipped: ${skip}`);
  process.exit(77);
}

const DASH = '\u2014';
const PIXEL_PNG = Buffer.from(
  '89504e470d0a1a0a0000000d4948445200000001000000010802000000907753de0000000c4944415478da63f8cfc000000301010000c9fe92ef0000000049454e44ae426082',
  'hex');

function silentWav(seconds = 1, rate = 16000) {
  const samples = seconds * rate;
  const buffer = Buffer.alloc(44 + samples * 2);
  buffer.write('RIFF', 0);
  buffer.writeUInt32LE(36 + samples * 2, 4);
  buffer.write('WAVEfmt ', 8);
  buffer.writeUInt32LE(16, 16);
  buffer.writeUInt16LE(1, 20);
  buffer.writeUInt16LE(1, 22);
  buffer.writeUInt32LE(rate, 24);
  buffer.writeUInt32LE(rate * 2, 28);
  buffer.writeUInt16LE(2, 32);
  buffer.writeUInt16LE(16, 34);
  buffer.write('data', 36);
  buffer.writeUInt32LE(samples * 2, 40);
  return buffer;
}

describe('the running program', () => {
  let app;
  let env;
  before(async () => {
    app = await startApp();
    env = app.environment;
  });
  after(async () => {
    if (app) await app.stop();
  });

  test('answers commands and refuses unknown names and bad arguments', async () => {
    assert.deepEqual(await app.invoke('is_meeting_recording'), { ok: true, value: false });
    for (const name of ['no_such_command', 'is_meeting_recording ', 'Is_Meeting_Recording']) {
      assert.deepEqual(await app.invoke(name, {}), { ok: false, error: `Command ${name} not found`, type: 'string' });
    }
    assert.deepEqual(await app.invoke('cancel_meeting_processing', { id: 5 }), {
      ok: false,
      type: 'string',
      error: 'invalid args `id` for command `cancel_meeting_processing`: invalid type: integer `5`, expected a string',
    });
    assert.deepEqual(await app.invoke('cancel_meeting_processing', { id: 'nothing-running' }), { ok: true, value: false });
  });

  test('refuses calls that do not come through the page\'s own bridge', async () => {
    // What a script in another frame could send: the message channel without the bridge.
    const reply = await app.executeAsync(`
      const done = arguments[0];
      window.webkit.messageHandlers.quorvane
        .postMessage(JSON.stringify({ command: 'is_meeting_recording', args: null }))
        .then((r) => done(JSON.parse(r)), (e) => done({ rejected: String(e) }));`);
    assert.deepEqual(reply, { ok: false, error: "Commands may only be called by Quorvane's own page" });
  });

  test('carries a large answer through the page scheme, which refuses anyone but the bridge', async () => {
    // A meeting whose list entry is far above the size at which answers leave the message reply,
    // and too large even to go with the reply as a streamed list's first part (1.2 MB).
    const library = join(env.data, 'quorvane', 'meetings.sqlite3');
    execFileSync('sqlite3', [library, `INSERT INTO meetings (id, title, status, started_at, microphone_path,
      system_audio_path, transcript, created_at) VALUES ('large', 'Große Runde 🎙️ — “Q1”', 'ready',
      '2026-01-01T10:00:00+00:00', '', '', replace(hex(zeroblob(300000)), '0', 'é'), '2026-01-01T10:00:00+00:00')`]);
    // Read in the page: the order of the keys does not survive the trip back through WebDriver.
    const list = await app.executeAsync(`
      const done = arguments[0];
      window.quorvane.invoke('list_meetings', {}).then((v) => {
        const m = v.find((x) => x.id === 'large');
        done({ ok: true, keys: Object.keys(m), title: m.title, transcript: m.transcript === '\u00e9'.repeat(600000),
               rest: [m.ended_at, m.action_items, m.local_notes, m.highlights] });
      }, (e) => done({ ok: false, error: String(e) }));`);
    assert.equal(list.ok, true, list.error);
    assert.equal(list.title, 'Gro\u00dfe Runde \u{1f399}\ufe0f \u2014 \u201cQ1\u201d');
    assert.equal(list.transcript, true);
    assert.deepEqual(list.keys, ['id', 'title', 'status', 'started_at', 'ended_at', 'duration_seconds',
      'microphone_path', 'system_audio_path', 'mixed_audio_path', 'transcript', 'summary', 'action_items', 'local_notes',
      'processing_error', 'created_at', 'template_id', 'transcription_model', 'language', 'auto_summary', 'highlights']);
    assert.deepEqual(list.rest, [null, [], {}, []]);
    assert.deepEqual(await app.invoke('is_meeting_recording'), { ok: true, value: false });

    // What a page script could try: the answers' address without the bridge's secret, with a
    // guessed one, or by another method.
    const refused = await app.executeAsync(`
      const done = arguments[0];
      const address = 'quorvane://localhost/.bridge/answer/' + 'a'.repeat(32);
      const status = (init) => fetch(address, init).then((r) => r.status, (e) => 'failed: ' + e);
      Promise.all([status({}), status({ headers: { 'X-Quorvane-Bridge': 'guess' } }),
                   status({ method: 'POST', headers: { 'X-Quorvane-Bridge': 'guess' }, body: '{}' })]).then(done);`);
    assert.deepEqual(refused, [403, 403, 403]);
  });

  test('sends large answers over the loopback answer socket, which serves only the bridge', async () => {
    const library = join(env.data, 'quorvane', 'meetings.sqlite3');
    execFileSync('sqlite3', [library, `INSERT OR REPLACE INTO meetings (id, title, status, started_at, microphone_path,
      system_audio_path, transcript, created_at) VALUES ('socket', 'Socket', 'ready', '2026-01-03T10:00:00+00:00', '', '',
      hex(zeroblob(200000)), '2026-01-03T10:00:00+00:00')`]);
    const sent = async () => Number((await automation(env, 'AnswersSentOverSocket')).data[0]);
    const before = await sent();
    const listed = await app.executeAsync(`
      const done = arguments[0];
      window.quorvane.invoke('list_meetings', {}).then((v) => done(v.length), (e) => done('failed: ' + e));`);
    assert.equal(typeof listed, 'number', String(listed));
    assert.equal(await sent(), before + 1);

    // The page may connect to that one loopback port and no other.
    const policy = await app.executeAsync(`
      const done = arguments[0];
      document.addEventListener('securitypolicyviolation', (e) => done(e.originalPolicy), { once: true });
      const img = new Image();
      img.src = 'https://example.invalid/socket.png';
      setTimeout(() => done(''), 20000);`);
    const connectSources = policy.split(';').map((d) => d.trim().split(/\s+/)).find((d) => d[0] === 'connect-src');
    const sockets = connectSources.filter((source) => /^wss?:/.test(source));
    assert.equal(sockets.length, 1, policy);
    assert.match(sockets[0], /^ws:\/\/127\.0\.0\.1:\d+$/);
    const address = sockets[0];

    // A page script that finds the address: its own Origin opens the socket, but without the
    // secret it is closed with nothing sent.
    const fromPage = await app.executeAsync(`
      const [address, done] = arguments;
      const socket = new WebSocket(address + '/answer');
      let opened = false;
      let messages = 0;
      socket.onopen = () => { opened = true; socket.send('guess aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa'); };
      socket.onmessage = () => { messages += 1; };
      socket.onclose = (e) => done({ opened, messages, code: e.code });`, [address]);
    assert.deepEqual(fromPage, { opened: true, messages: 0, code: 1008 });

    // Anyone else on this machine: the handshake is refused unless it names the page's origin.
    const { port } = new URL(address);
    const handshake = (origin) => new Promise((resolve) => {
      const socket = connect(Number(port), '127.0.0.1', () => socket.write(`GET /answer HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n` +
        'Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n' +
        `Sec-WebSocket-Version: 13\r\n${origin ? `Origin: ${origin}\r\n` : ''}\r\n`));
      let text = '';
      const end = (value) => { resolve(value); socket.destroy(); };
      socket.on('data', (data) => {
        text += data;
        if (text.includes('\r\n')) end(text.split(' ')[1]);
      });
      socket.on('error', (e) => end('error ' + e.code));
      setTimeout(() => end('timeout'), 10000);
    });
    const statuses = [];
    for (const origin of [null, 'null', 'http://127.0.0.1', 'http://localhost', 'quorvane://localhost']) {
      statuses.push(await handshake(origin));
    }
    assert.deepEqual(statuses, ['403', '403', '403', '403', '101']);
  });

  test('keeps the bridge secret from page scripts that hook what a large answer\'s fetch looks up', async () => {
    const library = join(env.data, 'quorvane', 'meetings.sqlite3');
    execFileSync('sqlite3', [library, `INSERT OR REPLACE INTO meetings (id, title, status, started_at, microphone_path,
      system_audio_path, transcript, created_at) VALUES ('hooked', 'Hooked', 'ready', '2026-01-02T10:00:00+00:00', '', '',
      hex(zeroblob(400000)), '2026-01-02T10:00:00+00:00')`]);
    // Each trap writes down what it was handed and lets the call go on as it would without it.
    const seen = await app.executeAsync(`
      const done = arguments[0];
      const NAME = 'X-Quorvane-Bridge';
      const notes = [];
      const getHeader = Headers.prototype.get;
      const note = (route, holder) => {
        let found = null;
        try {
          found = holder instanceof Headers ? getHeader.call(holder, NAME)
                                            : Object.getOwnPropertyDescriptor(holder, NAME)?.value ?? holder.headers?.[NAME];
          if (!found && holder && holder.headers instanceof Headers) found = getHeader.call(holder.headers, NAME);
        } catch (e) {}
        if (found) notes.push({ route, found });
      };
      const saved = new Map();
      const trap = (target, key, descriptor) => {
        saved.set([target, key], Object.getOwnPropertyDescriptor(target, key));
        Object.defineProperty(target, key, { configurable: true, ...descriptor });
      };
      // 1. A setter for the header's name on every object.
      trap(Object.prototype, NAME, { set(value) {
        notes.push({ route: 'setter', found: value });
        Object.defineProperty(this, NAME, { value, enumerable: true, writable: true, configurable: true });
      } });
      // 2. An iterator on every object, called by the header conversion with the headers as this.
      trap(Object.prototype, Symbol.iterator, { writable: true, value: function () {
        note('object iterator', this);
        return Object.entries(this)[Symbol.iterator]();
      } });
      // 3. The same on Headers, which the conversion would call for a Headers object.
      const headersIterator = Headers.prototype[Symbol.iterator];
      trap(Headers.prototype, Symbol.iterator, { writable: true, value: function () {
        note('headers iterator', this);
        return headersIterator.call(this);
      } });
      // 4. What a large answer's socket would be sent through.
      const socketSend = WebSocket.prototype.send;
      trap(WebSocket.prototype, 'send', { writable: true, value: function (data) {
        notes.push({ route: 'socket send', found: String(data) });
        return socketSend.call(this, data);
      } });
      // 5. Getters for the request options the fetch reads, with the options object as this.
      for (const key of ['method', 'mode', 'credentials', 'redirect', 'referrer', 'referrerPolicy', 'integrity', 'keepalive',
                         'signal', 'window', 'body', 'priority', 'duplex']) {
        trap(Object.prototype, key, { get() { note('option ' + key, this); return undefined; } });
      }
      const restore = () => {
        for (const [[target, key], descriptor] of saved) {
          if (descriptor) Object.defineProperty(target, key, descriptor);
          else delete target[key];
        }
      };
      let hooked = null;
      let count = 0;
      window.quorvane.invoke('list_meetings', {}).then((v) => {
        restore();
        count = v.length;
        hooked = v.find((m) => m.id === 'hooked');
        return notes;
      }, (e) => {
        restore();
        return ['list failed: ' + e];
      }).then((found) => {
        // A stolen secret would be let through the message channel.
        const tries = found.map((n) => window.webkit.messageHandlers.quorvane.postMessage(
          JSON.stringify({ secret: String(n.found), command: 'is_meeting_recording', args: null })).then((r) => JSON.parse(r)));
        return Promise.all(tries).then((replies) => done({
          notes: found.map((n) => n.route), answered: replies.filter((r) => r.ok).length,
          count, transcript: hooked ? hooked.transcript.length : -1,
        }));
      });`);
    assert.deepEqual(seen.notes, []);
    assert.equal(seen.answered, 0);
    assert.equal(seen.transcript, 800000);
    assert.ok(seen.count >= 1);
  });

  test('hands a large list to the page in parts while it is written, then resolves with all of it', async () => {
    // Sixty meetings of about 20 kB each: several batches, the newest first.
    const library = join(env.data, 'quorvane', 'meetings.sqlite3');
    execFileSync('sqlite3', [library, `WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 60)
      INSERT INTO meetings (id, title, status, started_at, microphone_path, system_audio_path, transcript, created_at)
      SELECT printf('part-%02d', i), 'Meeting ' || i, 'ready', printf('2027-01-01T10:%02d:00+00:00', i), '', '',
      replace(hex(zeroblob(10000)), '0', char(97 + i % 26)), '2026-01-01T10:00:00+00:00' FROM n;
      UPDATE meetings SET title = 'Caf\u00e9 \u{1f399}\ufe0f \u2014 \u201cQ2\u201d',
      transcript = 'na\u00efve \u{1f600} ' || transcript WHERE id = 'part-07'`]);
    const seen = await app.executeAsync(`
      const done = arguments[0];
      const parts = [];
      window.quorvane.invoke('list_meetings', {}, { onItems: (items) => parts.push(items) }).then((v) => {
        const ours = v.filter((m) => m.id.startsWith('part-'));
        done({
          ok: true,
          parts: parts.length,
          partsJoinedAreTheAnswer: JSON.stringify(parts.flat()) === JSON.stringify(v),
          ids: ours.map((m) => m.id),
          keyOrders: [...new Set(v.map((m) => Object.keys(m).join(',')))],
          transcripts: ours.map((m) => m.transcript.length + ':' + m.transcript.slice(-3)),
          special: ours.filter((m) => m.id === 'part-07').map((m) => [m.title, m.transcript.slice(0, 9)]),
          rest: ours.map((m) => [m.status, m.started_at.slice(14, 16), m.created_at, m.ended_at, m.action_items,
                                 m.local_notes, m.highlights, m.auto_summary]),
        });
      }, (e) => done({ ok: false, error: String(e) }));`);
    assert.equal(seen.ok, true, seen.error);
    assert.ok(seen.parts > 1, `the list came in ${seen.parts} part(s)`);
    assert.equal(seen.partsJoinedAreTheAnswer, true);
    const numbers = Array.from({ length: 60 }, (_, k) => 60 - k);
    assert.deepEqual(seen.ids, numbers.map((i) => `part-${String(i).padStart(2, '0')}`));
    assert.deepEqual(seen.keyOrders, [['id', 'title', 'status', 'started_at', 'ended_at', 'duration_seconds',
      'microphone_path', 'system_audio_path', 'mixed_audio_path', 'transcript', 'summary', 'action_items', 'local_notes',
      'processing_error', 'created_at', 'template_id', 'transcription_model', 'language', 'auto_summary',
      'highlights'].join(',')]);
    assert.deepEqual(seen.transcripts, numbers.map((i) => {
      const letter = String.fromCharCode(97 + (i % 26));
      return `${20000 + (i === 7 ? 9 : 0)}:${letter.repeat(3)}`;
    }));
    assert.deepEqual(seen.special, [['Caf\u00e9 \u{1f399}\ufe0f \u2014 \u201cQ2\u201d', 'na\u00efve \u{1f600} ']]);
    assert.deepEqual(seen.rest, numbers.map((i) => ['ready', String(i).padStart(2, '0'), '2026-01-01T10:00:00+00:00',
      null, [], {}, [], false]));
  });

  test('serves the page with its content security policy', async () => {
    assert.equal(await app.execute('return location.href;'), 'quorvane://localhost/index.html');
    assert.equal(await app.execute('return document.title;'), 'Quorvane');
    assert.equal(await app.execute('return !!document.querySelector("meta[http-equiv]");'), false);
    // Only the response header can block this image: the page has no policy of its own.
    const violation = await app.executeAsync(`
      const done = arguments[0];
      document.addEventListener('securitypolicyviolation', (e) => done(e.effectiveDirective), { once: true });
      const img = new Image();
      img.src = 'https://example.invalid/pixel.png';
      setTimeout(() => done('none'), 20000);`);
    assert.equal(violation, 'img-src');
  });

  test('keeps the page on its own scheme', async () => {
    await app.execute('location.href = "https://example.invalid/";');
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(await app.execute('return location.href;'), 'quorvane://localhost/index.html');
  });

  test('delivers an event sent from a worker thread', async () => {
    await app.execute(`
      window.__received = [];
      window.__stopListening = window.quorvane.listen('e2e-worker-event', (e) => window.__received.push(e.payload));`);
    await automation(env, 'EmitFromWorker', 'ss', 'e2e-worker-event', '{"n":1,"text":"caf\u00e9"}');
    const received = await waitFor('the event', async () => {
      const got = await app.execute('return window.__received;');
      return got.length ? got : null;
    });
    assert.deepEqual(received, [{ n: 1, text: 'caf\u00e9' }]);
    // After stopping, nothing more arrives.
    await app.execute('window.__stopListening();');
    await automation(env, 'EmitFromWorker', 'ss', 'e2e-worker-event', '2');
    await new Promise((r) => setTimeout(r, 500));
    assert.equal((await app.execute('return window.__received.length;')), 1);
  });

  test('plays audio inside the asset scope and refuses everything outside it', async () => {
    const meetingFolder = join(env.data, 'quorvane', 'meetings', '2026-01-01 1000 Weekly sync');
    mkdirSync(meetingFolder, { recursive: true });
    const track = join(meetingFolder, 'microphone.wav');
    writeFileSync(track, silentWav(1));
    writeFileSync(join(meetingFolder, 'cover.png'), PIXEL_PNG);
    writeFileSync(join(env.home, 'outside.wav'), silentWav(1));
    writeFileSync(join(env.home, 'outside.png'), PIXEL_PNG);
    symlinkSync(join(env.home, 'outside.wav'), join(meetingFolder, 'link.wav'));

    const address = (path) => app.execute('return window.quorvane.convertFileSrc(arguments[0]);', [path]);
    const inside = await app.executeAsync(LOAD_AUDIO, [await address(track)]);
    assert.equal(inside.loaded, true);
    assert.ok(Math.abs(inside.duration - 1) < 0.05, `duration ${inside.duration}`);

    const base = (await address('/')).slice(0, -1);
    const encodedFolder = meetingFolder.replaceAll(' ', '%20');
    for (const refused of [
      await address(join(env.home, 'outside.wav')),
      await address(join(meetingFolder, 'link.wav')),
      `${base}${encodedFolder}/../../../../../outside.wav`,
      `${base}${encodedFolder}/%2e%2e/%2e%2e/%2e%2e/%2e%2e/outside.wav`,
      `${base}${encodedFolder}/%252e%252e/%252e%252e/%252e%252e/%252e%252e/outside.wav`,
      `${base.replace(/\/[a-z0-9]+$/, '/wrongtoken')}${encodedFolder}/microphone.wav`,
    ]) {
      assert.deepEqual(await app.executeAsync(LOAD_AUDIO, [refused]), { loaded: false }, refused);
    }

    // Byte ranges, so audio can seek.
    const url = await address(track);
    const whole = await fetch(url);
    assert.equal(whole.status, 200);
    assert.equal((await whole.arrayBuffer()).byteLength, 44 + 32000);
    const piece = await fetch(url, { headers: { Range: 'bytes=44-143' } });
    assert.equal(piece.status, 206);
    assert.equal(piece.headers.get('content-range'), 'bytes 44-143/32044');
    assert.equal((await piece.arrayBuffer()).byteLength, 100);
    assert.equal((await fetch(url, { headers: { Range: 'bytes=40000-' } })).status, 416);
    assert.equal((await fetch(`${base}${join(env.home, 'outside.wav')}`)).status, 403);

    // The asset scheme serves the same scope to images.
    const LOAD_IMAGE = `const [src, done] = arguments; const i = new Image();
      i.onload = () => done(true); i.onerror = () => done(false); i.src = src;`;
    assert.equal(await app.executeAsync(LOAD_IMAGE, [`asset://localhost${encodedFolder}/cover.png`]), true);
    assert.equal(await app.executeAsync(LOAD_IMAGE, [`asset://localhost${env.home}/outside.png`]), false);
    assert.equal(await app.executeAsync(LOAD_IMAGE, [`asset://localhost${encodedFolder}/%2e%2e/%2e%2e/%2e%2e/%2e%2e/outside.png`]), false);
  });

  test('shows its window and tray, hides on close and comes back on a second launch', async () => {
    const info = await windowInfo(env);
    assert.deepEqual(info, {
      title: 'Quorvane', width: 1180, height: 780, visible: true, skipTaskbar: false,
    });

    assert.deepEqual(await trayMenu(env), [
      { id: 1, label: 'Show Quorvane', enabled: true, separator: false },
      { id: 2, label: 'New Meeting', enabled: true, separator: false },
      { id: 3, label: 'Start Recording', enabled: true, separator: false },
      { id: 4, label: null, enabled: true, separator: true },
      { id: 5, label: 'Quit', enabled: true, separator: false },
    ]);
    assert.deepEqual(await trayProperty(env, 'ToolTip'), ['', [], `Quorvane ${DASH} Meeting recorder`, '']);
    const [[width, height, argb]] = await trayProperty(env, 'IconPixmap');
    assert.equal(width, 44);
    assert.equal(height, 44);
    const middle = (20 * 44 + 22) * 4;
    assert.deepEqual(argb.slice(middle, middle + 4), [255, 44, 37, 32]);

    await automation(env, 'CloseMainWindow');
    await waitFor('the window to hide', async () => !(await windowInfo(env)).visible);

    const second = launch(env);
    const { code } = await second.exited;
    assert.equal(code, 0, second.output());
    await waitFor('the window to come back', async () => (await windowInfo(env)).visible);

    // A left click on the tray icon and "Show Quorvane" bring it back too.
    const trayBus = (await automation(env, 'TrayBusName')).data[0];
    for (const bringBack of [
      () => busctl(env, 'call', trayBus, '/StatusNotifierItem', 'org.kde.StatusNotifierItem', 'Activate', 'ii', '0', '0'),
      () => chooseTrayItem(env, 1),
    ]) {
      await automation(env, 'CloseMainWindow');
      await waitFor('the window to hide', async () => !(await windowInfo(env)).visible);
      await bringBack();
      await waitFor('the window to come back', async () => (await windowInfo(env)).visible);
    }

    // The window cannot be made smaller than 900 x 620.
    const rect = await app.request('POST', `/session/${app.sessionId}/window/rect`, { width: 400, height: 300 });
    assert.deepEqual([rect.width, rect.height], [900, 620]);
    assert.deepEqual([(await windowInfo(env)).width, (await windowInfo(env)).height], [900, 620]);
  });

  test('a settings update reaches the window and the page', async () => {
    await app.execute(`window.__settings = [];
      window.quorvane.listen('settings-changed', (e) => window.__settings.push(e.payload));`);
    const answer = await app.invoke('update_settings', { updates: { hide_dock_icon: true } });
    assert.equal(answer.ok, true, answer.error);
    assert.equal(answer.value.hide_dock_icon, true);
    assert.equal((await windowInfo(env)).skipTaskbar, true);
    const events = await waitFor('settings-changed', async () => {
      const got = await app.execute('return window.__settings;');
      return got.length ? got : null;
    });
    assert.deepEqual(events, [{ meeting_live_transcription_enabled: false, hide_dock_icon: true, recording_directory: null }]);
    assert.deepEqual(await app.invoke('update_settings', { updates: { hide_dock_icon: false } }).then((a) => a.ok), true);
  });

  test('tray menu requests reach the page and the tray follows the recording state', async () => {
    await app.execute(`
      window.__requests = [];
      for (const name of ['new-meeting-requested', 'direct-record-requested', 'stop-recording-requested'])
        window.quorvane.listen(name, (e) => window.__requests.push([name, e.payload]));`);
    await chooseTrayItem(env, 2);
    await chooseTrayItem(env, 3);
    const requests = await waitFor('the requests', async () => {
      const got = await app.execute('return window.__requests;');
      return got.length === 2 ? got : null;
    });
    assert.deepEqual(requests, [['new-meeting-requested', null], ['direct-record-requested', null]]);

    await automation(env, 'SetTrayState', 'u', 1);
    await waitFor('the recording look', async () =>
      (await trayProperty(env, 'ToolTip'))[2] === `Quorvane ${DASH} Recording meeting...`);
    assert.deepEqual((await trayMenu(env))[2], { id: 3, label: 'Stop Recording', enabled: true, separator: false });
    const [[, , argb]] = await trayProperty(env, 'IconPixmap');
    const middle = (20 * 44 + 22) * 4;
    assert.deepEqual(argb.slice(middle, middle + 4), [255, 132, 47, 43]);

    await automation(env, 'SetTrayState', 'u', 2);
    await waitFor('the transcribing look', async () =>
      (await trayProperty(env, 'ToolTip'))[2] === `Quorvane ${DASH} Transcribing meeting...`);
    assert.deepEqual((await trayMenu(env))[2], { id: 3, label: 'Start Recording', enabled: false, separator: false });
  });
});

test('Quit in the tray ends the program with exit code 0', async () => {
  const env = await makeEnvironment();
  try {
    const app = launch(env, ['--automation']);
    await waitFor('the tray', async () => (await trayMenu(env)).length === 5);
    await chooseTrayItem(env, 5);
    const { code, signal } = await app.exited;
    assert.equal(signal, null);
    assert.equal(code, 0, app.output());
  } finally {
    await env.dispose();
  }
});
