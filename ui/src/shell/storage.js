// Local storage: the keys the page keeps between runs. Every value is a string; a value that
// cannot be read or written (storage full or switched off) reads as absent and is not kept.
export const STORAGE_KEYS = Object.freeze({
  theme: 'quorvane-theme',
  consentReminder: 'quorvane-recording-consent-reminder-v1',
  onboarding: 'quorvane-onboarding-v1',
  legacyOnboarding: 'harbelune-onboarding-v1',
  setupSeen: 'quorvane-setup-seen',
  micConfirmed: 'quorvane-mic-confirmed',
  systemAudioConfirmed: 'quorvane-system-audio-confirmed',
  speakerRoster: 'quorvane-speaker-roster-open',
  checkDismissedPrefix: 'quorvane-check-dismissed:',
  firstCheckMeeting: 'quorvane-first-check-meeting',
  firstCheckReviewed: 'quorvane-first-check-reviewed',
});

export function readStored(key) {
  try {
    const value = window.localStorage.getItem(key);
    return typeof value === 'string' ? value : null;
  } catch {
    return null;
  }
}

export function writeStored(key, value) {
  try {
    window.localStorage.setItem(key, String(value));
  } catch {
    // Nothing else to do: the preference lasts for this run only.
  }
}
