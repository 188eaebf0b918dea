// Importing an audio file: the import buttons, the open dialog, and files dropped on the window.
import { invoke, errorText, shell } from '../shell/bridge.js';
import { byId, setHidden, setText } from '../shell/dom.js';
import { call, emit } from '../shell/hooks.js';
import { uiState } from '../shell/state.js';
import { showToast } from '../shell/toast.js';

export const IMPORT_EXTENSIONS = ['wav', 'mp3', 'm4a', 'aac', 'flac', 'ogg', 'oga', 'webm'];
const IMPORT_BUTTONS = ['import-audio-button', 'meetings-import-button', 'meetings-empty-import-button'];

export function acceptedAudioPath(path) {
  const text = String(path ?? '');
  const dot = text.lastIndexOf('.');
  return dot >= 0 && IMPORT_EXTENSIONS.includes(text.slice(dot + 1).toLowerCase());
}
const fileName = (path) => String(path).split(/[\\/]/).pop();
const busy = () => uiState.recording || uiState.processing || uiState.importing;

function setImporting(on) {
  uiState.importing = on;
  for (const id of IMPORT_BUTTONS) {
    const button = byId(id);
    if (!button) continue;
    button.disabled = on;
    button.classList.toggle('is-importing', on);
  }
  setText('import-audio-label', on ? 'Importing…' : 'Import audio file');
}

export async function importAudio(path) {
  if (busy()) return;
  let chosen = typeof path === 'string' && path ? path : null;
  if (!chosen) {
    try {
      const answer = await shell().dialog.open({
        directory: false,
        multiple: false,
        title: 'Import audio into Quorvane',
        filters: [{ name: 'Audio', extensions: IMPORT_EXTENSIONS }],
      });
      chosen = Array.isArray(answer) ? answer[0] ?? null : answer;
    } catch (error) {
      showToast(`Could not import audio: ${errorText(error)}`, 'error');
      return;
    }
    if (!chosen || busy()) return;
  }
  if (!acceptedAudioPath(chosen)) {
    showToast('That file type is not supported. Drop in a WAV, MP3, M4A, AAC, FLAC, OGG, or WebM file.', 'error');
    return;
  }
  setImporting(true);
  showToast(`Importing “${fileName(chosen)}”. Decoding can take a minute for long files; the meeting opens when transcription starts.`);
  try {
    const meeting = await invoke('import_audio_file', { path: chosen });
    uiState.importing = false;
    if (uiState.recording) {
      await Promise.resolve(call('refreshMeetingsQuietly')).catch(() => {});
    } else {
      await Promise.resolve(call('refreshLibrary', { select: meeting?.id })).catch(() => {});
      call('showPage', 'meetings');
    }
    // A transcription that failed or was cancelled was reported by its own event; the import
    // then says no more than that the audio is kept.
    if (meeting?.status === 'ready') showToast('Audio imported and transcribed.');
    else if (!uiState.reportedProcessing.has(meeting?.id)) showToast('The audio is safe, but transcription still needs attention.');
  } catch (error) {
    const text = errorText(error);
    if (!/cancel/i.test(text)) showToast(`Could not import audio: ${text}`, 'error');
  } finally {
    setImporting(false);
    emit('meetingView');
  }
}

function onDragDrop(event) {
  const type = event?.type;
  if (type === 'enter' || type === 'over') {
    setHidden('drop-overlay', busy());
    return;
  }
  setHidden('drop-overlay', true);
  if (type !== 'drop' || busy()) return;
  const paths = Array.isArray(event.paths) ? event.paths : [];
  const audio = paths.find(acceptedAudioPath);
  if (audio) importAudio(audio);
  else if (paths.length) showToast('Drop in a supported audio file: WAV, MP3, M4A, AAC, FLAC, OGG, or WebM.', 'error');
}

export function wireImport() {
  for (const id of IMPORT_BUTTONS) byId(id)?.addEventListener('click', () => importAudio());
  try {
    shell().onDragDrop(onDragDrop);
  } catch {
    console.warn('Could not enable audio drag and drop');
  }
}
