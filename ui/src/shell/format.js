// Time formats shared by every screen. Dates and times use the web view's default locale.

function splitSeconds(seconds) {
  const number = Number(seconds);
  const s = Math.max(0, Math.floor(Number.isFinite(number) ? number : 0));
  return { h: Math.floor(s / 3600), m: Math.floor((s % 3600) / 60), s: s % 60 };
}
const two = (n) => String(n).padStart(2, '0');

// 0 -> "0:00", 65 -> "1:05", 3725 -> "1:02:05".
export function formatDuration(seconds) {
  const { h, m, s } = splitSeconds(seconds);
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${m}:${two(s)}`;
}

// Always HH:MM:SS: 0 -> "00:00:00".
export function formatClock(seconds) {
  const { h, m, s } = splitSeconds(seconds);
  return `${two(h)}:${two(m)}:${two(s)}`;
}

// Milliseconds since the epoch of an RFC 3339 time, or null when it does not parse.
export function parseTime(time) {
  if (typeof time !== 'string' && typeof time !== 'number') return null;
  const ms = new Date(time).getTime();
  return Number.isFinite(ms) ? ms : null;
}

const sameLocalDay = (a, b) =>
  a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
// One formatter per set of options: building one per call costs far more than formatting, and a
// library of thousands of meetings formats a date for each.
const formatters = new Map();
function localFormat(date, options) {
  const key = JSON.stringify(options);
  let formatter = formatters.get(key);
  if (!formatter) {
    formatter = new Intl.DateTimeFormat(undefined, options);
    formatters.set(key, formatter);
  }
  return formatter.format(date);
}
const localTime = (date) => localFormat(date, { hour: '2-digit', minute: '2-digit' });

export function formatMeetingDate(time, compact = false) {
  const ms = parseTime(time);
  if (ms === null) return 'Today';
  const date = new Date(ms);
  if (sameLocalDay(date, new Date())) return compact ? localTime(date) : `Today, ${localTime(date)}`;
  if (compact) return localFormat(date, { month: 'short', day: 'numeric' });
  return localFormat(date, { weekday: 'short', month: 'long', day: 'numeric', hour: '2-digit', minute: '2-digit' });
}

export function defaultMeetingTitle() {
  const now = new Date();
  return `Meeting · ${localFormat(now, { weekday: 'long' })}, ${localTime(now)}`;
}
