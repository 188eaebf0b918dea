// The meeting actions on the stage: rename, delete, export, copy transcript and retranscribe.
import { errorText, invoke, shell } from '../shell/bridge.js';
import { confirmAction } from '../shell/confirm.js';
import { byId, setHidden, setText } from '../shell/dom.js';
import { call } from '../shell/hooks.js';
import { uiState } from '../shell/state.js';
import { showToast } from '../shell/toast.js';
import { getModelAdvice } from '../models/facts.js';
import { transcriptPlainText } from './plain_text.js';
import { retryProcessing } from './retry.js';

const present = (path) => typeof path === 'string' && path !== '';

// Renames a meeting; the answer also replaces the recording in progress. Rejects with the error.
export async function renameMeeting(meeting, title) {
  const renamed = await invoke('rename_meeting', { id: meeting.id, title });
  if (renamed && uiState.activeMeeting?.id === renamed.id) uiState.activeMeeting = renamed;
  const id = renamed?.id ?? meeting.id;
  if (uiState.recording && uiState.activeMeeting?.id === id) await call('refreshMeetingsQuietly', id);
  else await call('refreshMeetings', id);
  return renamed;
}

async function renameFromStage() {
  const input = byId('meeting-title');
  const meeting = call('selectedMeeting');
  if (!input || !meeting) return;
  const stored = meeting.title ?? '';
  const title = input.value.trim();
  if (!title) {
    input.value = stored;
    return;
  }
  if (title === stored) return;
  try {
    await renameMeeting(meeting, title);
  } catch (error) {
    input.value = stored;
    showToast(errorText(error), 'error');
  }
}

export async function deleteMeeting() {
  const meeting = call('selectedMeeting');
  if (!meeting || uiState.recording) return;
  const confirmed = await confirmAction(`Delete “${meeting.title ?? ''}”?`,
    'This permanently removes the transcript, notes, and all saved audio tracks for this meeting.', 'Delete meeting', true);
  if (!confirmed) return;
  call('stopSpeakerSample');
  const audio = byId('meeting-audio');
  if (audio) {
    audio.pause();
    audio.removeAttribute('src');
    audio.load();
  }
  const list = uiState.meetings;
  const at = list.findIndex((m) => m?.id === meeting.id);
  const neighbour = list[at + 1]?.id ?? list[at - 1]?.id ?? null;
  try {
    await invoke('delete_meeting', { id: meeting.id });
  } catch (error) {
    showToast(errorText(error), 'error');
    return;
  }
  call('selectMeeting', null);
  try {
    await call('refreshMeetings', neighbour ?? undefined);
  } catch (error) {
    showToast(errorText(error), 'error');
  }
  showToast('Meeting deleted.');
}

// The file name offered by the save dialog: the title without the characters file systems refuse.
export function exportStem(title) {
  const stem = String(title ?? '').replace(/[\\/:*?"<>|]/g, '-').replace(/\s+/g, ' ').trim();
  return Array.from(stem).slice(0, 90).join('') || 'Meeting';
}

export function openExportDialog() {
  const meeting = call('selectedMeeting');
  const dialog = byId('export-dialog');
  if (!meeting || !dialog) return;
  for (const button of dialog.querySelectorAll('[data-audio-path]')) {
    const available = present(meeting[button.dataset.audioPath]);
    button.disabled = !available;
    button.title = available ? '' : 'The audio was removed by your storage setting.';
  }
  if (!dialog.open) dialog.showModal();
}

export async function exportMeeting(format, extension) {
  const meeting = call('selectedMeeting');
  if (!meeting) return;
  let destination;
  try {
    destination = await shell().dialog.save({
      defaultPath: `${exportStem(meeting.title)}.${extension}`,
      filters: [{ name: extension.toUpperCase(), extensions: [extension] }],
    });
  } catch (error) {
    showToast(errorText(error), 'error');
    return;
  }
  if (typeof destination !== 'string' || destination === '') return;
  try {
    await invoke('export_meeting', { id: meeting.id, format, destination });
  } catch (error) {
    showToast(errorText(error), 'error');
    return;
  }
  byId('export-dialog')?.close();
  const name = destination.split(/[/\\]/).pop();
  showToast(`Exported ${name}.`);
}

export async function copyTranscript() {
  const text = transcriptPlainText(call('selectedMeeting'));
  if (!text) {
    showToast('There is no transcript to copy yet.');
    return;
  }
  try {
    await shell().clipboard.writeText(text);
    showToast('Transcript copied.');
  } catch (error) {
    showToast(`Could not copy transcript: ${errorText(error)}`, 'error');
  }
}

export function renderCopyTranscript(meeting) {
  const button = byId('copy-transcript-button');
  if (!button) return;
  const live = uiState.recording && uiState.activeMeeting?.id === meeting?.id;
  button.disabled = !meeting || String(meeting.transcript ?? '').trim() === '' || live || meeting.status === 'recording';
}

// Retranscribe with the speech model in use (or the first Parakeet model of the catalogue).
const QUALITY = { 'parakeet-tdt-0.6b-v3': 'medium quality', 'parakeet-tdt-0.6b-v3-quality': 'high quality' };
const retranscribeModel = () => call('speechModels')[0] || null;

// What a new transcript replaces: the speaker names given on this meeting and the text as it
// stands, corrections by hand included (the stored segments do not say which were corrected).
export function replacedWorkText(meeting) {
  const segments = uiState.transcriptSegments?.get?.(meeting?.id);
  const list = Array.isArray(segments) ? segments : [];
  const names = [];
  for (const segment of list) {
    const name = typeof segment?.speaker === 'string' ? segment.speaker.trim() : '';
    if (name && !names.includes(name)) names.push(name);
  }
  const hasText = list.some((s) => String(s?.text ?? '').trim() !== '') || String(meeting?.transcript ?? '').trim() !== '';
  if (!hasText) return '';
  const shown = names.slice(0, 3).join(', ') + (names.length > 3 ? ` and ${names.length - 3} more` : '');
  if (names.length) {
    return `The new transcript replaces the current one: every correction you made by hand and the speaker names (${shown}) are lost.`;
  }
  return 'The new transcript replaces the current one: every correction you made by hand is lost.';
}

export async function openRetranscribeDialog() {
  const dialog = byId('retranscribe-dialog');
  if (!call('selectedMeeting') || !dialog) return;
  // A model may have been placed or removed since the list was read.
  await Promise.resolve(call('refreshModels')).catch(() => {});
  const meeting = call('selectedMeeting');
  if (!meeting) return;
  const model = retranscribeModel();
  const start = byId('start-retranscribe-button');
  if (model?.downloaded) {
    setText('retranscribe-model-copy', `Parakeet transcribes the saved audio again with ${QUALITY[model.id] ?? 'your current model'}. Change the quality in Settings → Transcription first if you want the other one.`);
    if (start) start.disabled = false;
  } else {
    setText('retranscribe-model-copy', `${getModelAdvice(model)} before retranscribing.`);
    if (start) start.disabled = true;
  }
  const replaced = replacedWorkText(meeting);
  setText('retranscribe-replaced-copy', replaced);
  setHidden('retranscribe-replaced-copy', replaced === '');
  if (!dialog.open) dialog.showModal();
}

export async function retranscribeMeeting() {
  const meeting = call('selectedMeeting');
  const model = retranscribeModel();
  const start = byId('start-retranscribe-button');
  if (!meeting || !model?.downloaded) return;
  if (start) start.disabled = true;
  try {
    await invoke('update_meeting_preferences', {
      id: meeting.id, templateId: null, transcriptionModel: model.id, language: meeting.language ?? null, autoSummary: false,
    });
    await call('refreshMeetings', meeting.id);
  } catch (error) {
    if (start) start.disabled = false;
    showToast(`Could not switch this meeting to ${model.name ?? model.id}: ${errorText(error)}`, 'error');
    return;
  }
  byId('retranscribe-dialog')?.close();
  if (start) start.disabled = false;
  await retryProcessing(false);
}

export function wireActions() {
  const title = byId('meeting-title');
  title?.addEventListener('change', renameFromStage);
  title?.addEventListener('keydown', (event) => {
    if (event.key === 'Enter') title.blur();
  });
  byId('copy-transcript-button')?.addEventListener('click', copyTranscript);
  byId('export-options')?.addEventListener('click', (event) => {
    const option = event.target.closest('.export-option');
    if (option && !option.disabled) exportMeeting(option.dataset.format, option.dataset.extension);
  });
  byId('close-export-dialog-button')?.addEventListener('click', () => byId('export-dialog')?.close());
  byId('start-retranscribe-button')?.addEventListener('click', retranscribeMeeting);
}
