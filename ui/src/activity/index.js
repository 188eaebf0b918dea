// The activity page: the transcription job of each meeting, running or finished, with cancel,
// retry and clearing; the navigation badge counts the jobs in progress.
import { errorText, invoke } from '../shell/bridge.js';
import { byId, html, setHidden, setMarkup, setText } from '../shell/dom.js';
import { call, on, provide, registerScreen } from '../shell/hooks.js';
import { uiState } from '../shell/state.js';
import { showToast } from '../shell/toast.js';

const STATUS_LABELS = { running: 'Running…', queued: 'Queued', completed: 'Done', failed: 'Failed', cancelled: 'Cancelled', interrupted: 'Interrupted' };
const ATTENTION = ['failed', 'cancelled', 'interrupted'];

const inProgress = (job) => job.status === 'running' || job.status === 'queued';
const needsAttention = (job) => ATTENTION.includes(job.status);
const statusLabel = (status) => STATUS_LABELS[status] ?? String(status ?? '');
const kindLabel = (kind) => (kind === 'transcription' ? 'Transcription' : String(kind ?? ''));
const meetingOf = (id) => uiState.meetings.find((m) => m?.id === id) || null;

export async function refreshJobs() {
  const jobs = await invoke('list_processing_jobs', {});
  uiState.jobs = (Array.isArray(jobs) ? jobs : []).filter((job) => job && typeof job === 'object'
    && job.kind !== 'speakers' && !String(job.kind ?? '').startsWith('summary:'));
  renderJobs();
}

function icon(job) {
  if (job.status === 'completed') return html`<svg class="i job-icon done" aria-hidden="true"><use href="#i-check-circle"/></svg>`;
  if (needsAttention(job)) return html`<svg class="i job-icon attention" aria-hidden="true"><use href="#i-shield"/></svg>`;
  if (job.status === 'running') return html`<svg class="i job-icon spin" aria-hidden="true"><use href="#i-loader"/></svg>`;
  if (job.status === 'queued') return html`<svg class="i job-icon" aria-hidden="true"><use href="#i-clock"/></svg>`;
  return html`<svg class="i job-icon" aria-hidden="true"><use href="#i-activity"/></svg>`;
}

function jobRow(job) {
  const meeting = meetingOf(job.meeting_id);
  const progress = job.status === 'running' && job.kind === 'transcription' ? uiState.jobProgress.get(job.meeting_id) : null;
  const percent = progress ? Number(progress.percent) || 0 : null;
  const attention = needsAttention(job);
  let line = `${kindLabel(job.kind)} · ${statusLabel(job.status)}`;
  if (percent !== null) line += ` · ${Math.round(percent)}%`;
  const note = attention && job.kind === 'transcription'
    ? (job.status === 'cancelled' ? 'Cancelled. The audio is saved; retry when you are ready.' : 'Stopped. The audio is saved; retry when you are ready.')
    : '';
  const error = typeof job.error === 'string' && job.error !== '' ? job.error : '';
  return html`<div class="job-row${attention ? ' needs-attention' : ''}" data-meeting-id="${job.meeting_id ?? ''}" data-kind="${job.kind ?? ''}">
${icon(job)}
<div class="job-main">
<button type="button" class="job-title link-button" dir="auto" data-job-action="open" data-meeting-id="${job.meeting_id ?? ''}">${meeting ? meeting.title ?? '' : 'Meeting'}</button>
<p class="job-line">${line}</p>
${percent !== null ? html`<div class="progress job-progress"><span class="progress-bar" style="width: ${percent}%"></span></div>` : ''}
${note ? html`<p class="job-note">${note}</p>` : ''}
${error ? html`<p class="job-error">${error}</p>` : ''}
</div>
<div class="job-actions">${inProgress(job) ? html`<button type="button" class="button small secondary" data-job-action="cancel" data-meeting-id="${job.meeting_id ?? ''}" data-kind="${job.kind ?? ''}">Cancel</button>` : ''}${attention ? html`<button type="button" class="button small primary" data-job-action="retry" data-meeting-id="${job.meeting_id ?? ''}" data-kind="${job.kind ?? ''}">${job.status === 'interrupted' ? 'Restart' : 'Retry'}</button>` : ''}</div>
</div>`;
}

export function renderJobs() {
  const jobs = Array.isArray(uiState.jobs) ? uiState.jobs : [];
  const running = jobs.filter(inProgress);
  const finished = jobs.filter((job) => !inProgress(job));
  const badge = byId('jobs-badge');
  setText(badge, running.length ? String(running.length) : '');
  setHidden(badge, running.length === 0);
  byId('open-jobs-button')?.setAttribute('aria-label', running.length ? `Activity, ${running.length} running` : 'Activity');
  setHidden('clear-finished-jobs-button', !finished.some((job) => job.status === 'completed' || job.status === 'cancelled'));
  setMarkup(byId('jobs-list'), running.length ? running.map(jobRow)
    : html`<p class="jobs-empty">Nothing is running. New transcriptions show up here.</p>`);
  setMarkup(byId('jobs-finished-list'), finished.length ? finished.map(jobRow)
    : html`<p class="jobs-empty">Finished work is listed here until you clear it.</p>`);
}

const reloadQuietly = () => refreshJobs().catch(() => {});

async function onJobAction(event) {
  const button = event.target.closest('[data-job-action]');
  if (!button) return;
  const id = button.dataset.meetingId;
  const action = button.dataset.jobAction;
  if (action === 'open') {
    if (meetingOf(id)) await call('openMeeting', id);
    return;
  }
  if (action === 'cancel') {
    try {
      await invoke('cancel_meeting_processing', { id });
    } catch (error) {
      showToast(`Could not cancel that job: ${errorText(error)}`, 'error');
    }
  } else if (action === 'retry') {
    try {
      await call('openMeeting', id);
      await call('retryProcessing', false);
    } catch (error) {
      showToast(`Could not retry that job: ${errorText(error)}`, 'error');
    }
  } else {
    return;
  }
  await reloadQuietly();
}

async function clearFinished() {
  let count;
  try {
    count = Number(await invoke('clear_finished_jobs', {})) || 0;
  } catch (error) {
    showToast(`Could not clear the job list: ${errorText(error)}`, 'error');
    return;
  }
  await reloadQuietly();
  showToast(count === 0 ? 'Nothing finished to clear.' : `Cleared ${count} finished job${count === 1 ? '' : 's'}.`);
}

// The Activity button: the page first, then a fresh list.
async function showActivity() {
  try {
    await refreshJobs();
  } catch (error) {
    setMarkup(byId('jobs-list'), html`<p class="jobs-empty">Background jobs could not be loaded.</p>`);
    showToast(`Could not load background jobs: ${errorText(error)}`, 'error');
  }
}

provide('loadJobs', refreshJobs);
provide('renderJobs', renderJobs);
provide('openActivity', showActivity);
on('jobProgress', renderJobs);
on('meetingView', renderJobs);

registerScreen({
  name: 'activity',
  wire() {
    for (const id of ['jobs-list', 'jobs-finished-list']) byId(id)?.addEventListener('click', onJobAction);
    byId('clear-finished-jobs-button')?.addEventListener('click', clearFinished);
    renderJobs();
  },
});
