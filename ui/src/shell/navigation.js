// Pages, the sidebar and the keys that work anywhere in the window.
import { byId, isTextField, openDialogs } from './dom.js';
import { call, emit, on, provide } from './hooks.js';
import { uiState } from './state.js';

const PAGES = {
  home: { section: 'page-home', nav: 'nav-home' },
  recording: { section: 'page-recording', nav: null },
  meetings: { section: 'page-meetings', nav: 'nav-meetings' },
  activity: { section: 'page-activity', nav: 'open-jobs-button' },
  settings: { section: 'page-settings', nav: 'open-settings-button' },
};
const NAV_IDS = ['nav-home', 'nav-meetings', 'open-jobs-button', 'open-settings-button'];

export function showPage(page) {
  let target = Object.hasOwn(PAGES, page) ? page : 'home';
  if (target === 'recording' && !uiState.recording) target = uiState.selectedId ? 'meetings' : 'home';
  const previous = uiState.page;
  uiState.page = target;
  document.body.dataset.page = target;
  for (const [name, { section }] of Object.entries(PAGES)) byId(section)?.classList.toggle('hidden', name !== target);
  for (const id of NAV_IDS) {
    const active = PAGES[target].nav === id;
    const element = byId(id);
    if (!element) continue;
    element.classList.toggle('active', active);
    element.setAttribute('aria-current', active ? 'page' : 'false');
  }
  call('closeMeetingMenu');
  if (previous !== target) {
    if (previous === 'home') call('stopHomeMicTest');
    if (previous === 'settings') Promise.resolve(call('stopSettingsMicCheck')).catch(() => {});
    emit('pageLeft', previous, target);
  }
  emit('pageShown', target);
  return target;
}
provide('showPage', showPage);

// The sidebar's record and recording cards follow the recording state.
export function renderSidebar() {
  document.body.classList.toggle('meeting-recording', uiState.recording);
  byId('sidebar-record-button')?.classList.toggle('hidden', uiState.recording);
  byId('sidebar-recording-button')?.classList.toggle('hidden', !uiState.recording);
  const record = byId('sidebar-record-button');
  if (record) record.disabled = uiState.processing || uiState.startingRecording;
  if (uiState.page === 'recording' && !uiState.recording) showPage('recording');
}

export function goHome() {
  showPage(uiState.recording ? 'recording' : 'home');
  emit('meetingView');
}

function onKeyDown(event) {
  if (openDialogs().length || isTextField(document.activeElement)) return;
  if (event.key === 'Escape') {
    if (call('isMeetingMenuOpen')) call('closeMeetingMenu');
    else if (call('isFindOpen')) call('closeFind');
    return;
  }
  // Ctrl and the Super (logo) key count alike.
  if (!(event.ctrlKey || event.metaKey) || event.altKey) return;
  const key = event.key.toLowerCase();
  if (key === 'n') {
    event.preventDefault();
    if (!uiState.recording) goHome();
  } else if (key === ',') {
    event.preventDefault();
    call('openSettings', 'recording');
  } else if (key === 'r' && !event.shiftKey) {
    event.preventDefault();
    if (uiState.recording) call('stopRecording');
    else if (!uiState.processing) call('startRecording');
  } else if (key === 'f') {
    event.preventDefault();
    call('openFind');
  }
}

export function blockZoom() {
  for (const name of ['gesturestart', 'gesturechange', 'gestureend']) {
    document.addEventListener(name, (event) => event.preventDefault());
  }
  window.addEventListener('wheel', (event) => {
    if (event.ctrlKey) event.preventDefault();
  }, { passive: false });
}

export function wireNavigation() {
  byId('nav-home')?.addEventListener('click', goHome);
  byId('nav-meetings')?.addEventListener('click', () => {
    call('selectMeeting', uiState.selectedId);
    showPage('meetings');
    emit('meetingView');
  });
  byId('open-jobs-button')?.addEventListener('click', () => {
    showPage('activity');
    Promise.resolve(call('openActivity')).catch(() => {});
  });
  byId('open-settings-button')?.addEventListener('click', () => {
    call('openSettings', uiState.page === 'settings' ? uiState.settingsPanel : 'recording');
  });
  byId('sidebar-recording-button')?.addEventListener('click', () => showPage('recording'));
  document.addEventListener('keydown', onKeyDown);
  window.addEventListener('blur', () => emit('windowBlur'));
  window.addEventListener('focus', () => emit('windowFocus'));
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'hidden') emit('documentHidden');
  });
  on('meetingView', renderSidebar);
}
