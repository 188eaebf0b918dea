// Storage: the recordings folder, the space used and how long audio is kept.
import { invoke, errorText, shell } from '../shell/bridge.js';
import { byId, setHidden, setText } from '../shell/dom.js';
import { confirmAction } from '../shell/confirm.js';
import { call } from '../shell/hooks.js';
import { uiState } from '../shell/state.js';
import { showToast } from '../shell/toast.js';

export function renderRecordingFolder() {
  const folder = typeof uiState.settings?.recording_directory === 'string' ? uiState.settings.recording_directory : '';
  const location = byId('settings-recording-location');
  if (location) {
    location.textContent = folder || 'App data folder (default)';
    location.title = folder;
  }
  setHidden('reset-recording-location-button', !folder);
}

export async function revealRecordingFolder() {
  try {
    await invoke('open_recording_folder', {});
  } catch (error) {
    showToast(errorText(error), 'error');
  }
}

export async function chooseRecordingFolder() {
  let folder;
  try {
    folder = await shell().dialog.open({ directory: true, multiple: false, title: 'Choose where Quorvane stores new recordings' });
  } catch (error) {
    showToast(`Could not use that folder: ${errorText(error)}`, 'error');
    return;
  }
  if (Array.isArray(folder)) [folder] = folder;
  if (typeof folder !== 'string' || !folder) return;
  try {
    uiState.settings = await invoke('update_settings', { updates: { recording_directory: folder } });
    renderRecordingFolder();
    showToast('New recordings will be stored in the selected folder.');
  } catch (error) {
    showToast(`Could not use that folder: ${errorText(error)}`, 'error');
  }
}

export async function resetRecordingFolder() {
  try {
    uiState.settings = await invoke('update_settings', { updates: { recording_directory: null } });
    renderRecordingFolder();
    showToast('New recordings will use the default app data folder.');
  } catch (error) {
    showToast(`Could not reset the recording folder: ${errorText(error)}`, 'error');
  }
}

export function formatStorageSize(bytes) {
  const number = Number(bytes);
  if (!Number.isFinite(number) || number <= 0) return '0 MB';
  if (number >= 1e9) return `${(number / 1e9).toFixed(1)} GB`;
  return `${Math.max(1, Math.round(number / 1e6))} MB`;
}

let usageRequest = 0;
export async function showStorageUsage() {
  const request = ++usageRequest;
  setText('settings-storage-usage', 'Calculating…');
  try {
    const usage = await invoke('get_meetings_storage_usage', {});
    if (request !== usageRequest) return;
    const count = Number(usage?.meeting_count) || 0;
    setText('settings-storage-usage',
      `${formatStorageSize(usage?.total_bytes)} across ${count} meeting${count === 1 ? '' : 's'}`);
  } catch {
    if (request === usageRequest) setText('settings-storage-usage', 'Unavailable');
  }
}

const RETENTION_CHOICES = ['0', '10', '25', '50', '100', 'text'];
const storedCount = () => {
  const count = Number(uiState.settings?.audio_retention_count);
  return Number.isInteger(count) && count >= 0 ? count : 0;
};

export function retentionChoice() {
  if (uiState.settings?.delete_audio_after_transcript === true) return 'text';
  const text = String(storedCount());
  return RETENTION_CHOICES.includes(text) ? text : '0';
}

export function renderRetention() {
  const choice = retentionChoice();
  const select = byId('settings-audio-retention-select');
  if (select) select.value = choice;
  setText('audio-retention-copy', choice === 'text'
    ? 'Audio is deleted once its transcript is ready, which saves the most space. You can no longer play or retranscribe those meetings. Failed or empty transcriptions keep their audio so you can retry.'
    : 'Older meetings keep their transcript, notes and highlights. Only the audio files are removed.');
}

const asCount = (choice) => {
  const number = Number(choice);
  return Number.isFinite(number) ? number : 0;
};

export function retentionNeedsConfirmation(previous, next, count) {
  if (next === 'text') return previous !== 'text';
  if (previous === 'text') return false;
  const q = asCount(previous);
  return count !== 0 && (q === 0 || count < q);
}

export async function applyRetention(choice) {
  const previous = retentionChoice();
  const deleteAfter = choice === 'text';
  const count = deleteAfter ? storedCount() : asCount(choice);
  try {
    if (retentionNeedsConfirmation(previous, choice, count)) {
      const accepted = deleteAfter
        ? await confirmAction('Keep only transcripts and text?',
          'Audio of every meeting with a finished transcript is deleted now, and after each new transcript. You cannot play or retranscribe those meetings afterwards. Transcripts, notes and highlights stay. Recordings without a transcript keep their audio.',
          'Delete audio and keep text', true)
        : await confirmAction(`Keep audio for the last ${count} meetings only?`,
          'Audio files of older meetings are deleted now and after each new meeting. Transcripts, notes, and highlights are always kept. Unprocessed recordings are never touched.',
          'Apply and clean up', true);
      if (!accepted) return;
    }
    uiState.settings = await invoke('update_settings', {
      updates: { delete_audio_after_transcript: deleteAfter, audio_retention_count: count },
    });
    const removed = Number(await invoke('apply_audio_retention', {})) || 0;
    if (removed > 0) {
      showToast(`Removed audio from ${removed} meeting${removed === 1 ? '' : 's'}. Their transcripts and notes are kept.`);
      Promise.resolve(call('refreshMeetingsQuietly')).catch(() => {});
    }
    showStorageUsage();
  } catch (error) {
    showToast(`Could not update audio storage: ${errorText(error)}`, 'error');
  } finally {
    renderRetention();
  }
}

export function wireStoragePanel() {
  byId('reveal-recording-location-button')?.addEventListener('click', revealRecordingFolder);
  byId('choose-recording-location-button')?.addEventListener('click', chooseRecordingFolder);
  byId('reset-recording-location-button')?.addEventListener('click', resetRecordingFolder);
  byId('settings-audio-retention-select')?.addEventListener('change', (event) => applyRetention(event.target.value));
}
