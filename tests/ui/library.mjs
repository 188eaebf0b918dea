// Meeting libraries of realistic size and shape for the meetings and transcript page tests.
import { meeting } from './harness.mjs';

const id = (n) => `00000000-0000-4000-8000-${String(n).padStart(12, '0')}`;
const folder = (n) => `/home/ana/.local/share/quorvane/meetings/2026-03-0${(n % 4) + 1} 0900 Meeting ${n}`;
export const tracks = (n) => ({
  microphone_path: `${folder(n)}/microphone.wav`,
  system_audio_path: `${folder(n)}/system-audio.wav`,
  mixed_audio_path: `${folder(n)}/meeting.wav`,
});
export const HOSTILE = '<img src=x onerror="window.__pwned=1">&amp; <b>bold</b> \u0007\u001b[31m "quoted" \'single\'';

const LINES = [
  ['You', 'Thanks everyone for joining, let us start with the budget review.'],
  ['Speaker 1', 'The budget for the second quarter is still under discussion.'],
  ['Speaker 2', 'I can send the revised numbers by Friday.'],
  ['You', 'Great. What about the hiring plan for the design team?'],
  ['Speaker 1', 'We agreed to open two roles, one senior and one junior.'],
  ['Speaker 3', 'Let us make sure the budget covers the onboarding costs too.'],
];

// `count` timed segments of a few seconds each, speakers taking turns.
export function segments(count, { speakers = true } = {}) {
  const list = [];
  for (let i = 0; i < count; i += 1) {
    const [speaker, text] = LINES[i % LINES.length];
    const start = i * 5.4;
    list.push({ start_seconds: start, end_seconds: start + 5 + (i % 3), text: `${text}${i >= LINES.length ? ` (${i})` : ''}`, speaker: speakers ? speaker : null });
  }
  return list;
}
export const joined = (list) => list.map((s) => s.text.trim()).filter(Boolean).join(' ');

// One meeting in every status, newest first, with long, non-Latin and hostile titles.
export function library() {
  const three = segments(2000);
  return [
    meeting({ id: id(1), title: 'Design review', status: 'recording', started_at: '2026-03-04T09:00:00+00:00', duration_seconds: 0,
      microphone_path: `${folder(1)}/microphone.wav`, system_audio_path: `${folder(1)}/system-audio.wav` }),
    meeting({ id: id(2), title: 'Quarterly planning with the extended leadership team, finance, design and three regional sales leads', status: 'processing',
      started_at: '2026-03-04T07:00:00+00:00', duration_seconds: 3725, ...tracks(2) }),
    meeting({ id: id(3), title: 'Weekly sync', status: 'ready', started_at: '2026-03-04T06:00:00+00:00', duration_seconds: 1805, ...tracks(3),
      transcript: joined(segments(24)), transcription_model: 'parakeet-tdt-0.6b-v3-quality', highlights: [12, 40.5],
      local_notes: { summary_prompt: '- Budget revised by Friday' } }),
    meeting({ id: id(4), title: '製品ロードマップ会議 — Продуктовая встреча', status: 'ready', started_at: '2026-03-03T15:00:00+00:00', duration_seconds: 10800,
      ...tracks(4), transcript: joined(three), transcription_model: 'parakeet-tdt-0.6b-v3' }),
    meeting({ id: id(5), title: HOSTILE, status: 'recorded', started_at: '2026-03-01T10:00:00+00:00', duration_seconds: 600, ...tracks(5),
      processing_error: 'Parakeet is not downloaded' }),
    meeting({ id: id(6), title: 'Customer call (interrupted)', status: 'interrupted', started_at: '2026-02-20T10:00:00+00:00', duration_seconds: 420,
      microphone_path: `${folder(6)}/microphone.wav`, system_audio_path: `${folder(6)}/system-audio.wav` }),
    meeting({ id: id(7), title: 'Retro (audio pruned)', status: 'ready', started_at: '2026-01-15T10:00:00+00:00', duration_seconds: 2400,
      transcript: 'First point. Second point.', microphone_path: '', system_audio_path: '', mixed_audio_path: null }),
    meeting({ id: id(8), title: 'Imported interview', status: 'ready', started_at: '2025-12-01T10:00:00+00:00', duration_seconds: 900,
      mixed_audio_path: `${folder(8)}/meeting.wav`, microphone_path: '', system_audio_path: '', transcript: 'Imported words here.' }),
  ];
}
export const ids = { recording: id(1), processing: id(2), ready: id(3), long: id(4), hostile: id(5), interrupted: id(6), pruned: id(7), imported: id(8) };
export const longSegments = () => segments(2000);

// `n` meetings for the list alone, newest first.
export function manyMeetings(n) {
  const list = [];
  const start = Date.parse('2026-03-04T09:00:00Z');
  for (let i = 0; i < n; i += 1) {
    list.push(meeting({ id: id(1000 + i), title: `Meeting ${i} · ${['planning', 'sync', 'review', '会議'][i % 4]}`,
      started_at: new Date(start - i * 3600 * 1000 * 7).toISOString().replace('Z', '+00:00'),
      transcript: `Transcript of meeting ${i} about the budget and hiring.`, ...tracks(i) }));
  }
  return list;
}
