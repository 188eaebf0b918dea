// The page's pure helpers: time formats, level mapping and words, health texts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { formatClock, formatDuration } from '../../ui/src/shell/format.js';
import { LevelTracker, levelToMeter, levelWord } from '../../ui/src/home/levels.js';
import { trackHealthText } from '../../ui/src/home/health.js';

test('durations and clocks', () => {
  for (const [seconds, duration, clock] of [
    [0, '0:00', '00:00:00'], [65, '1:05', '00:01:05'], [3725, '1:02:05', '01:02:05'], [59.9, '0:59', '00:00:59'],
    [-3, '0:00', '00:00:00'], [3600, '1:00:00', '01:00:00'], [undefined, '0:00', '00:00:00'], [NaN, '0:00', '00:00:00'],
    [360000, '100:00:00', '100:00:00'],
  ]) {
    assert.equal(formatDuration(seconds), duration, String(seconds));
    assert.equal(formatClock(seconds), clock, String(seconds));
  }
});

test('levels map from −54 dBFS (nothing) to −10 dBFS (full scale) and name their loudness', () => {
  assert.equal(levelToMeter(0.0001), 0);
  assert.equal(levelToMeter(0), 0);
  assert.equal(levelToMeter(-1), 0);
  assert.equal(levelToMeter(Number.NaN), 0);
  assert.ok(Math.abs(levelToMeter(0.0316) - 0.545) < 0.001);
  assert.equal(levelWord(levelToMeter(0.0316)), 'clear');
  assert.equal(levelToMeter(1), 1);
  assert.equal(levelWord(1), 'strong');
  for (const [v, word] of [[0.73, 'strong'], [0.72, 'clear'], [0.41, 'clear'], [0.4, 'low'], [0.13, 'low'], [0.12, 'quiet']]) {
    assert.equal(levelWord(v), word, String(v));
  }
});

test('the level tracker names the loudest of the last 600 ms, keeping at most 8 values', () => {
  const tracker = new LevelTracker();
  assert.equal(tracker.push(0.9, 0), 'strong');
  assert.equal(tracker.push(0.1, 500), 'strong');
  assert.equal(tracker.push(0.1, 700), 'quiet');
  assert.equal(tracker.push(Number.POSITIVE_INFINITY, 710), 'quiet');
  const busy = new LevelTracker();
  busy.push(0.9, 0);
  for (let i = 1; i <= 8; i += 1) busy.push(0.05, i);
  assert.equal(busy.word(), 'quiet');
});

test('health texts: the first warning that applies, the signal and the file line', () => {
  const ok = { written_seconds: 65, write_age_seconds: 0.2, signal_age_seconds: 0.5, dropped_samples: 0, write_failed: false, capture_failed: false };
  assert.deepEqual(trackHealthText(null, 'Microphone', 20, false, true),
    { signal: 'Checking audio…', file: 'Waiting for the audio file…', warning: '', updating: false });
  assert.deepEqual(trackHealthText(ok, 'Microphone', 20, true, true),
    { signal: 'Sound detected', file: 'Written to file: 1:05', warning: '', updating: true });
  const cases = [
    [{ write_failed: true, capture_failed: true }, 'Microphone could not be saved. Stop recording and check free disk space and the recording folder.'],
    [{ capture_failed: true, dropped_samples: 5 }, 'Microphone capture reported an error. Check the audio device before continuing.'],
    [{ write_age_seconds: 3.5, dropped_samples: 5 }, 'Microphone file stopped updating. Check the recorder before continuing.'],
    [{ dropped_samples: 5 }, 'Microphone lost some audio because the computer could not keep up. Close other apps before continuing.'],
  ];
  for (const [change, warning] of cases) {
    assert.equal(trackHealthText({ ...ok, ...change }, 'Microphone', 20, true, true).warning, warning);
  }
  assert.equal(trackHealthText({ ...ok, write_age_seconds: 3.5 }, 'Microphone', 2, true, true).warning, '');
  assert.equal(trackHealthText({ ...ok, signal_age_seconds: null }, 'Microphone', 12.5, false, true).warning,
    'No microphone sound detected. Check the selected input and mute switch.');
  assert.equal(trackHealthText({ ...ok, signal_age_seconds: null }, 'Meeting audio', 100, false, false).warning, '');
  assert.equal(trackHealthText({ ...ok, capture_failed: true }, 'Meeting audio', 5, true, false).signal, 'Capture error');
  assert.equal(trackHealthText({ ...ok, signal_age_seconds: 2 }, 'Meeting audio', 5, true, false).signal, 'Quiet now; sound was detected');
  assert.equal(trackHealthText({ ...ok, signal_age_seconds: null }, 'Meeting audio', 5, false, false).signal, 'Waiting for sound');
  assert.equal(trackHealthText({ ...ok, written_seconds: 0 }, 'Meeting audio', 5, true, false).updating, false);
  // A track whose file could not be written never reads as written.
  assert.deepEqual(trackHealthText({ ...ok, write_failed: true }, 'Meeting audio', 5, true, false).file,
    'The audio file could not be written');
});
