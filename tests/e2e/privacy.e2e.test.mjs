// Nothing leaves the machine: the real program, watched with strace from its start to its end
// together with every process it starts (and the services its session bus starts for it),
// records a meeting with sound on both tracks, stops it with a real transcription on generated
// models, imports a file and idles. It must make no connection or datagram outside loopback, no
// DNS query, and write no file outside its own data, config, state, cache and models folders.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, relative } from 'node:path';
import { promisify } from 'node:util';
import { after, before, describe, test } from 'node:test';

import {
  artifacts, installModels, play, privatePulse, skipReason, sleep, speech, startApp, value, waitFor,
} from './harness.mjs';
import { networkProblems, straceCommand, writtenPaths } from './privacy_trace.mjs';

const run = promisify(execFile);

const skip = skipReason() ?? (existsSync('/usr/bin/pulseaudio') ? null : 'no pulseaudio');
if (skip) {
  console.log(`skipped: ${skip}`);
  process.exit(77);
}

// Every file and folder under `root`, as paths relative to it.
function listTree(root) {
  const found = [];
  const walk = (dir) => {
    let entries;
    try {
      entries = readdirSync(dir, { withFileTypes: true });
    } catch {
      return;  // gone, or a socket's folder we may not read
    }
    for (const entry of entries) {
      const path = join(dir, entry.name);
      found.push(relative(root, path));
      if (entry.isDirectory()) walk(path);
    }
  };
  walk(root);
  return found;
}

// The folders the program may write in, and the runtime folder of its sockets (emptied at logout).
function ownFolders(environment) {
  return [
    join(environment.data, 'quorvane'),
    join(environment.data, 'corvind', 'models'),
    join(environment.config, 'quorvane'),
    join(environment.state, 'quorvane'),
    join(environment.cache, 'quorvane'),
    environment.runtime,
  ];
}
const inside = (path, folder) => path === folder || path.startsWith(`${folder}/`);
// A parent of an own folder, made on the way to it (mkdir -p).
const onTheWay = (path, folders) => folders.some((f) => f.startsWith(`${path}/`));

// Places every program writes to that are no files of anyone: devices, the kernel's views.
const SYSTEM_PLACES = ['/dev', '/proc', '/sys'];

// Files of the desktop's shared libraries, made by whichever program first uses the library and
// shared by all of them; none holds anything of a meeting: the sound server's client key, the
// GPU driver's compiled shaders (the window's drawing), the media framework's list of plug-ins,
// the font list.
const sharedLibraryFiles = (environment) => [
  join(environment.config, 'pulse'),
  join(environment.cache, 'mesa_shader_cache'),
  join(environment.cache, 'gstreamer-1.0'),
  join(environment.cache, 'fontconfig'),
];

describe('privacy', () => {
  let app;
  let pulse;
  let scratch;
  let traces;
  let homeBefore;
  before(async () => {
    // The test's own files (strace's output, the sounds played, the file imported) live here,
    // outside the home and out of the comparison.
    scratch = mkdtempSync(join(tmpdir(), 'quorvane-privacy-'));
    traces = { bus: join(scratch, 'bus.trace'), driver: join(scratch, 'driver.trace') };
    pulse = await privatePulse();
    process.env.PULSE_SERVER = pulse.server;
    app = await startApp({
      wrap: (name, argv) => straceCommand(traces[name], argv),
      prepare: async (environment) => {
        await installModels(environment);
        homeBefore = new Set(listTree(environment.home));
      },
    });
  });
  after(async () => {
    if (app) await app.stop();
    if (pulse) pulse.stop();
    if (scratch) rmSync(scratch, { recursive: true, force: true });
  });

  test('recording, transcribing and importing send nothing and write only into the own folders', async () => {
    const environment = app.environment;
    const other = await speech(join(scratch, 'other.wav'), 'Hello everyone, this is the other side of the call.');
    const mine = await speech(join(scratch, 'mine.wav'), 'Thanks, I can hear you. Let us begin the meeting.');
    const started = await value(app, 'start_meeting_recording', { title: 'Private call', microphoneName: null });
    assert.equal(started.status, 'recording');
    await Promise.all([play('spk', other), play('micsink', mine)]);
    await sleep(700);
    const stopped = await value(app, 'stop_meeting_recording');
    assert.equal(stopped.status, 'ready', stopped.processing_error ?? '');
    assert.ok(stopped.transcript.length > 0, 'the stop transcribed the meeting');
    const check = await value(app, 'get_recording_check', { id: stopped.id });
    assert.equal(check.microphone.sound_detected, true);
    assert.equal(check.system.sound_detected, true);

    const mp3 = join(scratch, 'Earlier call.mp3');
    await run('ffmpeg', ['-v', 'error', '-i', await speech(join(scratch, 'earlier.wav'), 'An earlier call, imported now.'),
      '-codec:a', 'libmp3lame', '-b:a', '64k', mp3]);
    const imported = await value(app, 'import_audio_file', { path: mp3 });
    assert.equal(imported.status, 'ready', imported.processing_error ?? '');
    // The page draws the library and opens a meeting, whose audio the window's media engine
    // loads; then the program idles.
    if (await app.execute('return document.getElementById("onboarding-dialog").open;')) await app.clickId('skip-onboarding-button');
    await app.clickId('nav-meetings');
    await waitFor('the meetings page', () => app.execute('return document.body.dataset.page === "meetings";'));
    await app.click(`#meeting-list .meeting-item[data-meeting-id="${stopped.id}"]`);
    await waitFor('the meeting on the stage',
      async () => (await app.execute('return document.getElementById("meeting-title").value;')) === 'Private call');
    // The meeting's player plays a moment of it, as a user listening back.
    await waitFor('the meeting audio', () => app.execute('return !!document.getElementById("meeting-audio").src;'));
    const played = await app.executeAsync(`const done = arguments[0];
      const audio = document.getElementById('meeting-audio');
      audio.addEventListener('timeupdate', function heard() {
        if (audio.currentTime < 0.5) return;
        audio.removeEventListener('timeupdate', heard);
        audio.pause();
        done(audio.currentTime);
      });
      audio.play().catch((error) => done(String(error)));`);
    assert.equal(typeof played, 'number', String(played));
    await sleep(5000);

    // The program ends with its session, then the driver; then the session bus, and with it the
    // services it started for the program. strace ends once every process it watched has ended
    // (a child that left its parent included), so each record is whole when it is read. The
    // waits only bound a hang. The traces stay with the test's other artifacts for a look after
    // a failure, a process that did not end included (then they are as far as strace got).
    try {
      assert.equal(await app.quit({ waitMs: 120000 }), true, 'every process of the program ended');
      assert.equal(await environment.endBus({ waitMs: 120000 }), true, 'the bus and every service it started ended');
    } finally {
      mkdirSync(join(artifacts, 'privacy'), { recursive: true });
      for (const [name, file] of Object.entries(traces)) {
        if (existsSync(file)) copyFileSync(file, join(artifacts, 'privacy', `${name}.trace`));
      }
    }
    const driverTrace = readFileSync(traces.driver, 'utf8');
    const busTrace = readFileSync(traces.bus, 'utf8');
    assert.ok(driverTrace.includes(process.env.QUORVANE_BINARY), 'the trace covers the program');

    const problems = [...networkProblems(driverTrace), ...networkProblems(busTrace)];
    const own = ownFolders(environment);
    const shared = sharedLibraryFiles(environment);
    const outside = (path) => ![...own, ...shared, ...SYSTEM_PLACES, scratch].some((f) => inside(path, f))
      && !onTheWay(path, [...own, ...shared]);
    // The window's media engine buffers a meeting it plays into a file in /var/tmp that it
    // unlinks at once (0600, gone from the folder; its blocks are freed when playback ends). A
    // known limit of the engine outside its sandbox: allowed only when unlinked at once.
    const unlinked = new Set([...driverTrace.matchAll(/unlink\("(\/var\/tmp\/WebKit-Media-[^"]+)"\) = 0/g)].map((m) => m[1]));
    const written = [...writtenPaths(driverTrace), ...writtenPaths(busTrace)]
      .filter(({ path }) => outside(path) && !unlinked.has(path));
    problems.push(...new Set(written.map(({ pid, call, path }) => `${pid}: ${call} ${path}`)));
    // What the program left in its home, whatever way it was written.
    const left = listTree(environment.home).filter((p) => !homeBefore.has(p) && outside(join(environment.home, p)));
    problems.push(...left.map((p) => `left in the home: ${p}`));
    assert.deepEqual(problems, []);
  });
});
