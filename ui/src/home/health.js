// The recording console's health texts, from the answers of the level poll.
import { formatDuration } from '../shell/format.js';

export function trackHealthText(health, name, elapsed, soundSeen, isMicrophone) {
  if (!health || typeof health !== 'object') {
    return { signal: 'Checking audio…', file: 'Waiting for the audio file…', warning: '', updating: false };
  }
  let warning = '';
  if (health.write_failed) warning = `${name} could not be saved. Stop recording and check free disk space and the recording folder.`;
  else if (health.capture_failed) warning = `${name} capture reported an error. Check the audio device before continuing.`;
  else if (health.write_age_seconds > 3 && elapsed > 3) warning = `${name} file stopped updating. Check the recorder before continuing.`;
  else if (health.dropped_samples > 0) warning = `${name} lost some audio because the computer could not keep up. Close other apps before continuing.`;
  else if (isMicrophone && !soundSeen && elapsed > 12) warning = 'No microphone sound detected. Check the selected input and mute switch.';

  let signal = 'Waiting for sound';
  if (health.capture_failed) signal = 'Capture error';
  else if (soundSeen) signal = typeof health.signal_age_seconds === 'number' && health.signal_age_seconds < 2 ? 'Sound detected' : 'Quiet now; sound was detected';

  const written = Number(health.written_seconds) || 0;
  // A track that could not be written is never reported as written: what it held may be gone.
  let file = written > 0 ? `Written to file: ${formatDuration(written)}` : 'Waiting for the audio file…';
  if (health.write_failed) file = 'The audio file could not be written';
  const updating = !health.write_failed && !health.capture_failed && health.write_age_seconds <= 3 && written > 0;
  return { signal, file, warning, updating };
}

// What the recording still captures once a capture was lost: the console's state line, and the
// message given the moment the microphone's capture is lost (the system audio's loss comes with
// its own event, whose texts live beside its handler).
export const MICROPHONE_LOST_TEXT =
  'Microphone capture stopped — the input device changed or was disconnected. The rest of this meeting records meeting audio only.';

export function captureStateText(microphoneLost, systemLost) {
  if (microphoneLost && systemLost) return 'Both audio sources stopped';
  if (systemLost) return 'Recording your microphone only';
  if (microphoneLost) return 'Recording meeting audio only';
  return 'Recording both sides';
}
