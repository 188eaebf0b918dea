// The main road in the real program: record two tracks from a private PulseAudio server, stop,
// process with generated Parakeet-shaped models, read and edit the transcript, export it in
// every document and caption format; import an MP3; survive a crash during a recording.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { after, before, describe, test } from 'node:test';

import {
  LOAD_AUDIO, installModels, play, privatePulse, programPid, restartIn, skipReason, sleep, speech, startApp, value, waitFor,
} from './harness.mjs';

const run = promisify(execFile);

const skip = skipReason() ?? (existsSync('/usr/bin/pulseaudio') ? null : 'no pulseaudio');
if (skip) {
  console.log(`skipped: ${skip}`);
  process.exit(77);
}

const EVENTS = [
  'meeting-state-changed', 'meeting-finalization-progress', 'meeting-processing-progress',
  'meeting-transcript-segment', 'meeting-processing-error', 'meeting-processing-cancelled',
];

async function recordEvents(app) {
  await app.execute(`
    window.__events = [];
    for (const name of arguments[0]) window.quorvane.listen(name, (e) => window.__events.push([name, e.payload]));`,
  [EVENTS]);
}
const events = (app, name) => app.execute(
  'return window.__events.filter(([n]) => n === arguments[0]).map(([, p]) => p);', [name]);

async function probeSeconds(path) {
  const { stdout } = await run('ffprobe', ['-v', 'error', '-show_entries', 'format=duration', '-of', 'csv=p=0', path]);
  return Number(stdout.trim());
}

describe('the main road', () => {
  let app;
  let env;
  let work;
  let meeting;
  let pulse;
  before(async () => {
    // The program and the players inherit this server.
    pulse = await privatePulse();
    process.env.PULSE_SERVER = pulse.server;
    app = await startApp();
    env = app.environment;
    work = join(env.home, 'work');
    mkdirSync(work);
    await installModels(env);
    await recordEvents(app);
  });
  after(async () => {
    if (app) await app.stop();
    if (pulse) pulse.stop();
  });

  test('records both tracks, then stops and processes the meeting', async () => {
    const other = await speech(join(work, 'other.wav'), 'Hello everyone, this is the other side of the call speaking.');
    const mine = await speech(join(work, 'mine.wav'), 'Thanks, I can hear you well. Let us begin the meeting.');

    const started = await value(app, 'start_meeting_recording', { title: 'Road test', microphoneName: null });
    assert.equal(started.status, 'recording');
    assert.equal(started.title, 'Road test');
    assert.equal(await value(app, 'is_meeting_recording'), true);

    // Levels and track health while both tracks hear speech.
    let loudest = { microphone: 0, system_audio: 0 };
    let lastLevels = null;
    let playing = true;
    const playback = Promise.all([play('spk', other), play('micsink', mine)]).finally(() => { playing = false; });
    while (playing) {
      const levels = await value(app, 'get_meeting_audio_levels');
      if (levels) {
        lastLevels = levels;
        loudest = {
          microphone: Math.max(loudest.microphone, levels.microphone),
          system_audio: Math.max(loudest.system_audio, levels.system_audio),
        };
      }
      await sleep(120);
    }
    await playback;
    const highlight = await value(app, 'add_meeting_highlight');
    assert.ok(highlight.seconds > 1, JSON.stringify(highlight));
    await sleep(700);
    const levels = await value(app, 'get_meeting_audio_levels');
    assert.ok(loudest.microphone > 0.01 && loudest.system_audio > 0.01, JSON.stringify(loudest));
    assert.ok(lastLevels, 'levels were answered while recording');
    for (const key of ['microphone_health', 'system_health']) {
      const health = levels[key];
      assert.ok(health, `${key} while recording`);
      assert.ok(health.written_seconds > 2, `${key}: ${JSON.stringify(health)}`);
      assert.notEqual(health.signal_age_seconds, null, `${key} heard sound`);
      assert.ok(health.write_age_seconds >= 0 && health.write_age_seconds < 5, JSON.stringify(health));
      assert.equal(health.write_failed, false);
      assert.equal(health.capture_failed, false);
    }

    meeting = await value(app, 'stop_meeting_recording');
    assert.equal(meeting.id, started.id);
    assert.equal(meeting.status, 'ready', meeting.processing_error ?? '');
    assert.deepEqual(meeting.highlights.length, 1);
    assert.ok(meeting.transcript.length > 0);
    assert.equal(await value(app, 'is_meeting_recording'), false);

    const phases = (await events(app, 'meeting-finalization-progress')).map((p) => p.phase);
    assert.deepEqual(phases.slice(0, 2), ['stopping_audio', 'preparing_audio']);
    const progress = await events(app, 'meeting-processing-progress');
    assert.ok(progress.some((p) => p.meetingId === meeting.id && p.phase === 'transcribing'), JSON.stringify(progress));
    assert.ok((await events(app, 'meeting-transcript-segment')).some((p) => p.meetingId === meeting.id));
    const states = (await events(app, 'meeting-state-changed')).filter((m) => m.id === meeting.id).map((m) => m.status);
    assert.deepEqual([states[0], states.at(-1)], ['recording', 'ready']);

    const check = await value(app, 'get_recording_check', { id: meeting.id });
    for (const track of [check.microphone, check.system]) {
      assert.equal(track.finalized, true);
      assert.equal(track.sound_detected, true);
      assert.ok(track.written_seconds > 2);
    }
    for (const path of [meeting.microphone_path, meeting.system_audio_path, meeting.mixed_audio_path]) {
      assert.ok((await probeSeconds(path)) > 2, path);
    }
  });

  test('lists the meeting, edits its transcript and renames a speaker', async () => {
    const list = await value(app, 'list_meetings');
    assert.equal(list[0].id, meeting.id);
    const segments = await value(app, 'get_meeting_transcript_segments', { id: meeting.id });
    assert.ok(segments.length > 0);

    const first = segments[0];
    let edited = await value(app, 'update_transcript_segment', {
      meetingId: meeting.id, startSeconds: first.start_seconds, originalText: first.text,
      newText: ' Welcome & hello --> all <team> ', speaker: 'Guest',
    });
    assert.equal(edited[0].text, 'Welcome & hello --> all <team>');
    edited = await value(app, 'rename_speaker', { meetingId: meeting.id, currentName: 'Guest', newName: 'Dana', merge: false });
    assert.equal(edited[0].speaker, 'Dana');
    assert.deepEqual(await app.invoke('update_transcript_segment', {
      meetingId: meeting.id, startSeconds: first.start_seconds, originalText: first.text, newText: 'stale',
    }), { ok: false, error: 'That transcript segment changed before it could be saved', type: 'string' });

    const folder = meeting.microphone_path.slice(0, meeting.microphone_path.lastIndexOf('/'));
    assert.match(readFileSync(join(folder, 'transcript.txt'), 'utf8'), /Dana: Welcome & hello --> all <team>/);
  });

  test('exports every document and caption format', async () => {
    const out = join(work, 'exports');
    mkdirSync(out);
    const file = (ext) => join(out, `meeting.${ext}`);
    for (const [format, ext] of [['srt', 'srt'], ['vtt', 'vtt'], ['json', 'json'], ['text', 'txt'],
      ['markdown', 'md'], ['pdf', 'pdf'], ['docx', 'docx'], ['mixed_audio', 'wav']]) {
      assert.deepEqual(await app.invoke('export_meeting', { id: meeting.id, format, destination: file(ext) }),
        { ok: true, value: null }, format);
    }

    const srt = readFileSync(file('srt'), 'utf8');
    assert.match(srt, /^1\n\d\d:\d\d:\d\d,\d{3} --> \d\d:\d\d:\d\d,\d{3}\nDana: Welcome & hello -> all <team>\n\n/);
    const vtt = readFileSync(file('vtt'), 'utf8');
    assert.match(vtt, /^WEBVTT\n\n.*\n<v Dana>Welcome &amp; hello --&gt; all &lt;team&gt;\n\n/);
    const segments = await value(app, 'get_meeting_transcript_segments', { id: meeting.id });
    for (const captions of [file('srt'), file('vtt')]) {
      // ffmpeg reads every cue back (it fails, or drops cues, on a malformed file).
      const { stdout, stderr } = await run('ffmpeg', ['-v', 'error', '-i', captions, '-f', 'srt', 'pipe:1']);
      assert.equal(stderr.trim(), '', captions);
      const cues = stdout.split('\n').filter((line) => /^\d\d:\d\d:\d\d,\d{3} --> /.test(line));
      assert.equal(cues.length, segments.length, captions);
      assert.match(stdout, /Welcome & hello -{1,2}> all/, captions);
    }

    const archive = JSON.parse(readFileSync(file('json'), 'utf8'));
    assert.deepEqual(Object.keys(archive), ['meeting', 'transcript_segments']);
    assert.equal(Object.keys(archive.meeting)[0], 'action_items');
    assert.equal(archive.transcript_segments[0].speaker, 'Dana');
    assert.match(readFileSync(file('txt'), 'utf8'), /Road test/);
    assert.match(readFileSync(file('md'), 'utf8'), /Dana/);
    await run('qpdf', ['--check', file('pdf')]);
    const { stdout: entries } = await run('unzip', ['-l', file('docx')]);
    assert.match(entries, /word\/document\.xml/);
    assert.ok((await probeSeconds(file('wav'))) > 2);

    assert.deepEqual(await app.invoke('export_meeting', { id: meeting.id, format: 'PDF', destination: file('x') }),
      { ok: false, error: 'Unsupported meeting export format', type: 'string' });
    assert.deepEqual(await app.invoke('export_meeting', {
      id: meeting.id, format: 'microphone_audio', destination: meeting.microphone_path,
    }), {
      ok: false,
      error: "Failed to export audio: choose a place outside Quorvane's data, models and meeting folders",
      type: 'string',
    });
    assert.ok((await probeSeconds(meeting.microphone_path)) > 2);
  });

  test('imports an MP3 the same way', async () => {
    const wav = await speech(join(work, 'imported.wav'), 'This recording was made before and is imported now.');
    const mp3 = join(work, 'Planning call.mp3');
    await run('ffmpeg', ['-v', 'error', '-i', wav, '-codec:a', 'libmp3lame', '-b:a', '64k', mp3]);
    const imported = await value(app, 'import_audio_file', { path: mp3 });
    assert.equal(imported.status, 'ready', imported.processing_error ?? '');
    assert.equal(imported.title, 'Planning call');
    const segments = await value(app, 'get_meeting_transcript_segments', { id: imported.id });
    assert.ok(segments.length > 0);
    const folder = imported.mixed_audio_path.slice(0, imported.mixed_audio_path.lastIndexOf('/'));
    assert.ok(existsSync(join(folder, 'original.mp3')));
    const list = await value(app, 'list_meetings');
    assert.equal(list.length, 2);
  });

  test('a crash during a recording leaves an interrupted meeting with playable tracks', async () => {
    const words = await speech(join(work, 'crash.wav'), 'Recording right before the crash.');
    const started = await value(app, 'start_meeting_recording', { title: 'Crash', microphoneName: null });
    await Promise.all([play('spk', words), play('micsink', words)]);
    await sleep(1200);  // the writers keep the headers valid every 500 ms
    const pid = programPid(env);
    assert.ok(pid, 'the program is running');
    process.kill(pid, 'SIGKILL');
    await waitFor('the program to end', () => !existsSync(`/proc/${pid}`));

    const again = await restartIn(env);
    try {
      const list = await value(again, 'list_meetings');
      const recovered = list.find((m) => m.id === started.id);
      assert.equal(recovered.status, 'interrupted');
      assert.equal(recovered.processing_error,
        'Quorvane recovered this recording after an unexpected shutdown. Review the audio, then retry transcription.');
      for (const path of [recovered.microphone_path, recovered.system_audio_path]) {
        assert.ok((await probeSeconds(path)) > 1, path);
        const address = await again.execute('return window.quorvane.convertFileSrc(arguments[0]);', [path]);
        const loaded = await again.executeAsync(LOAD_AUDIO, [address]);
        assert.equal(loaded.loaded, true, path);
        assert.ok(loaded.duration > 1, JSON.stringify(loaded));
      }
      assert.equal(await value(again, 'is_meeting_recording'), false);
    } finally {
      await again.stop();
    }
  });
});
