// Start-up: runs once when the script loads, after the theme has been applied.
import { invoke, errorText } from './bridge.js';
import { byId } from './dom.js';
import { subscribeToEvents } from './events.js';
import { call, emit, wireScreens } from './hooks.js';
import { blockZoom, renderSidebar, showPage, wireNavigation } from './navigation.js';
import { uiState } from './state.js';
import { applyTheme } from './theme.js';
import { showToast, wireToast } from './toast.js';
import { parseTime } from './format.js';

// Platform texts: this build runs on Linux.
function applyPlatformTexts() {
  document.body.dataset.platform = 'linux';
  for (const element of document.querySelectorAll('.retired-inference, [data-retired-inference]')) {
    element.classList.add('hidden');
  }
  emit('platformTexts');
}

export async function loadModelsAndSettings() {
  try {
    const [models, settings, calendar, outlook] = await Promise.all([
      invoke('list_models', {}),
      invoke('get_settings', {}),
      invoke('get_calendar_integration_status', {}),
      invoke('get_outlook_calendar_status', {}).catch((error) => ({ error: errorText(error) })),
    ]);
    uiState.models = Array.isArray(models) ? models : [];
    uiState.currentModel = settings?.model ?? null;
    uiState.settings = settings;
    uiState.calendarIntegration = calendar;
    uiState.outlookCalendar = outlook;
    applyTheme(settings?.theme);
    emit('modelState');
    emit('silentMode');
    emit('settingsLoaded');
    emit('promptDrafts');
    emit('meetingView');
  } catch (error) {
    const line = byId('home-model-state');
    if (line) line.textContent = `Models unavailable: ${errorText(error)}`;
    throw error;
  }
}

// Started together, in this order. The jobs are asked for before the library: their answer
// needs the library's lock on the program's main thread, which a large library's list holds
// while it is read, and the main thread carries the list's first part to the page.
const LOADS = [
  ['background jobs', () => call('loadJobs')],
  ['the meeting library', () => call('loadMeetings')],
  ['microphones', () => call('refreshMicrophones', { reportFailure: false })],
  ['models', () => loadModelsAndSettings()],
  ['the app version', () => call('showVersionAndUpdate')],
];

export async function startApp() {
  try {
    applyPlatformTexts();
    uiState.distribution = await invoke('get_distribution', {});
    blockZoom();
    emit('fillMeters');
    wireToast();
    wireNavigation();
    wireScreens();
    showPage('home');
    try {
      await subscribeToEvents();
    } catch (error) {
      showToast(`Live updates are unavailable: ${errorText(error)}`, 'error');
    }
    try {
      uiState.recording = (await invoke('is_meeting_recording', {})) === true;
    } catch {
      uiState.recording = false;
    }
    const outcomes = await Promise.allSettled(LOADS.map(([, load]) => Promise.resolve().then(load)));
    const failed = outcomes.map((o, i) => [o, LOADS[i][0]]).filter(([o]) => o.status === 'rejected');
    const notices = [];
    if (failed.length) {
      const names = failed.map(([, name]) => name).join(', ');
      notices.push(`Quorvane started without ${names}: ${errorText(failed[0][0].reason)}`);
    }
    // Settings that could not be read were reset at start-up: said once, with the other notices.
    const settingsNotice = await invoke('take_settings_notice', {}).catch(() => null);
    if (typeof settingsNotice === 'string' && settingsNotice) notices.push(settingsNotice);
    if (notices.length) showToast(notices.join(' '), 'error');
    try {
      await call('registerShortcuts');
    } catch {
      // the settings show the conflict
    }
    try {
      await call('checkPermissions');
      emit('setupCard');
    } catch (error) {
      showToast(`Could not check permissions: ${errorText(error)}`, 'error');
    }
    if (uiState.recording) {
      const meeting = uiState.meetings.find((m) => m?.status === 'recording') || null;
      uiState.activeMeeting = meeting;
      if (meeting) call('selectMeeting', meeting.id);
      uiState.startedAt = parseTime(meeting?.started_at) ?? Date.now();
      showPage('recording');
      call('startLevelPolling');
      emit('meetingView');
    }
    renderSidebar();
    document.body.dataset.ready = 'true';
  } catch (error) {
    showToast(`Quorvane could not finish starting: ${errorText(error)}`, 'error');
  }
}
