// The speaker roster: one row per speaker with a short voice sample, renaming and merging.
import { convertFileSrc, errorText, invoke } from '../shell/bridge.js';
import { confirmAction } from '../shell/confirm.js';
import { byId, html, setHidden, setMarkup, setMarkupIfChanged, setTextIfChanged } from '../shell/dom.js';
import { uiState } from '../shell/state.js';
import { readStored, STORAGE_KEYS, writeStored } from '../shell/storage.js';
import { showToast } from '../shell/toast.js';
import { applySegments } from './apply.js';
import { rosterOf, speakerSlots } from './segments.js';

const SAMPLE_SECONDS = 8;
const STORAGE_REMOVED = 'The audio for this meeting was removed by your storage setting.';

let sampleAudio = null;
let sample = null; // { meetingId, speaker, stopAt }
let roster = { meetingId: null, entries: [], slots: new Map() };

function sampleElement() {
  if (!sampleAudio) {
    sampleAudio = new Audio();
    sampleAudio.preload = 'metadata';
    sampleAudio.addEventListener('timeupdate', () => {
      if (sample && sampleAudio.currentTime >= sample.stopAt) stopSpeakerSample();
    });
    sampleAudio.addEventListener('ended', () => stopSpeakerSample());
  }
  return sampleAudio;
}

export const playingSample = () => (sample ? { meetingId: sample.meetingId, speaker: sample.speaker } : null);

export function stopSpeakerSample({ redraw = true } = {}) {
  if (!sample) return;
  const { meetingId } = sample;
  sample = null;
  sampleAudio?.pause();
  if (redraw && meetingId === uiState.selectedId) drawRosterList();
}

function isOpen() {
  return readStored(STORAGE_KEYS.speakerRoster) === 'open';
}

function drawToggle() {
  const open = isOpen();
  const count = roster.entries.length;
  setTextIfChanged('speaker-roster-count', `${count} ${count === 1 ? 'speaker' : 'speakers'}`);
  const toggle = byId('speaker-roster-toggle');
  toggle?.classList.toggle('active', open);
  toggle?.setAttribute('aria-expanded', open ? 'true' : 'false');
  setHidden('speaker-roster-body', !open || count === 0);
}

function rowMarkup(entry) {
  const { speaker, parts } = entry;
  const slot = roster.slots.get(speaker) ?? 0;
  const playing = sample && sample.meetingId === roster.meetingId && sample.speaker === speaker;
  const name = speaker === 'You'
    ? html`<span class="roster-name">You</span>`
    : html`<input type="text" class="roster-name-input" dir="auto" maxlength="80" value="${speaker}" data-name="${speaker}" aria-label="Name for ${speaker}" autocomplete="off" spellcheck="false">`;
  return html`<div class="roster-row" style="--speaker-color: var(--speaker-${slot})">
<span class="roster-dot" aria-hidden="true"></span>
<button type="button" class="roster-sample${playing ? ' playing' : ''}" data-speaker="${speaker}" aria-label="${playing ? 'Stop ' : 'Listen to '}${speaker}">${playing ? '■' : '▶'}</button>
${name}<span class="roster-parts">${parts} ${parts === 1 ? 'part' : 'parts'}</span></div>`;
}

// An unchanged roster stays as it is: a name being typed keeps its text and the focus.
function drawRosterList() {
  setMarkupIfChanged(byId('speaker-roster-list'), roster.entries.map(rowMarkup));
}

export function renderSpeakerRoster(meeting, segments) {
  roster = { meetingId: meeting?.id ?? null, entries: rosterOf(segments), slots: speakerSlots(segments) };
  if (!roster.entries.length) {
    setHidden('speaker-roster', true);
    setHidden('speaker-roster-body', true);
    setMarkup(byId('speaker-roster-list'), '');
    if (sample && sample.meetingId === roster.meetingId) stopSpeakerSample({ redraw: false });
    return;
  }
  setHidden('speaker-roster', false);
  drawToggle();
  drawRosterList();
}

function waitForMetadata(audio) {
  if (audio.readyState >= 1) return Promise.resolve();
  return new Promise((resolve, reject) => {
    const done = () => {
      audio.removeEventListener('loadedmetadata', loaded);
      audio.removeEventListener('error', failed);
    };
    const loaded = () => {
      done();
      resolve();
    };
    const failed = () => {
      done();
      reject(audio.error?.message || 'The audio file could not be loaded.');
    };
    audio.addEventListener('loadedmetadata', loaded);
    audio.addEventListener('error', failed);
  });
}

const present = (path) => typeof path === 'string' && path !== '';

// The track a speaker's sample plays from: the microphone for "You", the system audio for
// everyone else, the mixed track when that one is gone.
export function sampleTrack(meeting, speaker) {
  const own = speaker === 'You' ? meeting?.microphone_path : meeting?.system_audio_path;
  if (present(own)) return own;
  return present(meeting?.mixed_audio_path) ? meeting.mixed_audio_path : null;
}

export async function playSpeakerSample(speaker) {
  const meetingId = roster.meetingId;
  if (sample && sample.meetingId === meetingId && sample.speaker === speaker) {
    stopSpeakerSample();
    return;
  }
  const meeting = uiState.meetings.find((m) => m?.id === meetingId);
  const entry = roster.entries.find((e) => e.speaker === speaker);
  if (!meeting || !entry) return;
  const track = sampleTrack(meeting, speaker);
  if (!track) {
    showToast(STORAGE_REMOVED);
    return;
  }
  stopSpeakerSample({ redraw: false });
  byId('meeting-audio')?.pause();
  const start = Number(entry.sample.start_seconds) || 0;
  const end = Number(entry.sample.end_seconds) || 0;
  const current = { meetingId, speaker, stopAt: Math.min(end, start + SAMPLE_SECONDS) };
  sample = current;
  drawRosterList();
  const audio = sampleElement();
  try {
    const url = convertFileSrc(track);
    if (audio.getAttribute('src') !== url) audio.src = url;
    await waitForMetadata(audio);
    if (sample !== current) return;
    audio.currentTime = Math.max(0, start + 0.05);
    await audio.play();
  } catch (error) {
    if (sample === current) stopSpeakerSample();
    showToast(`Could not play this voice sample: ${errorText(error)}`, 'error');
  }
}

// Puts the drawn name back; a focused input lets go, so that typing the same new name again
// counts as a change.
function restoreName(input, name) {
  input.value = name;
  if (document.activeElement === input) input.blur();
}

// Speaker names as the library compares them: ASCII letters without case, every other
// character exactly (so "alex" is Alex, but "émile" is not Émile).
const nameKey = (name) => String(name ?? '').replace(/[A-Z]/g, (c) => c.toLowerCase());

// The library refuses a name that another speaker of the meeting already has: renaming to it
// is a merge. "You" is reserved, never a merge.
function takenByAnother(name, old) {
  const key = nameKey(name);
  if (key === 'you') return false;
  return roster.entries.some((e) => nameKey(e.speaker) === key && nameKey(e.speaker) !== nameKey(old));
}

export async function renameSpeakerFromRoster(input) {
  const old = input.dataset.name ?? '';
  const name = input.value.trim();
  const meetingId = roster.meetingId;
  // An emptied name restores the old one silently, as the meeting title does.
  if (!meetingId || !uiState.selectedId || name === old || name === '') {
    restoreName(input, old);
    return;
  }
  const merge = takenByAnother(name, old);
  if (merge) {
    const agreed = await confirmAction('Merge these speakers?',
      `Every line from ${old} will be relabeled ${name}, making them one speaker. This cannot be split apart afterwards.`,
      'Merge speakers');
    if (!agreed) {
      restoreName(input, old);
      return;
    }
  }
  input.disabled = true;
  try {
    const segments = await invoke('rename_speaker', { meetingId, currentName: old, newName: name, merge });
    if (sample && sample.meetingId === meetingId && sample.speaker === old) stopSpeakerSample({ redraw: false });
    applySegments(meetingId, segments);
    showToast(merge ? `${old} and ${name} are now one speaker.` : `${old} renamed to ${name}.`);
  } catch (error) {
    input.disabled = false;
    restoreName(input, old);
    showToast(`Could not rename speaker: ${errorText(error)}`, 'error');
  }
}

export function wireRoster() {
  byId('speaker-roster-toggle')?.addEventListener('click', () => {
    writeStored(STORAGE_KEYS.speakerRoster, isOpen() ? 'collapsed' : 'open');
    drawToggle();
  });
  const list = byId('speaker-roster-list');
  list?.addEventListener('click', (event) => {
    const button = event.target.closest('.roster-sample');
    if (button) playSpeakerSample(button.dataset.speaker);
  });
  list?.addEventListener('change', (event) => {
    if (event.target.matches('.roster-name-input')) renameSpeakerFromRoster(event.target);
  });
  list?.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' && event.target.matches('.roster-name-input')) {
      event.preventDefault();
      event.target.blur();
    }
  });
}

