// "Copy for your AI": one chip per chosen prompt. A chip copies the writing rules, the prompt and
// the meeting's transcript; the user pastes the answer back into the notes.
import { errorText, shell } from '../shell/bridge.js';
import { byId, html, setHidden, setMarkupIfChanged } from '../shell/dom.js';
import { formatMeetingDate } from '../shell/format.js';
import { call } from '../shell/hooks.js';
import { uiState } from '../shell/state.js';
import { showToast } from '../shell/toast.js';
import { transcriptPlainText } from '../recovery/plain_text.js';
import { BUILT_IN_PROMPTS, chosenActions, findAction, isBlank, promptText } from './actions.js';

const COPIED_MS = 2400;
const copied = { actionId: null, timer: null };

function chipDisabled(meeting, actionId) {
  if (!meeting || uiState.recording || call('isMeetingProcessing', meeting)) return true;
  return isBlank(promptText(actionId)) || isBlank(meeting.transcript);
}

function renderPromptBar(meeting) {
  const actions = chosenActions();
  setHidden('prompt-sheet-hint', actions.length === 0);
  setMarkupIfChanged(byId('prompt-chips'), actions.map((action) => {
    const isCopied = copied.actionId === action.id;
    return html`<button type="button" class="prompt-chip${isCopied ? ' copied' : ''}" data-action-id="${action.id}" title="${action.copyLabel}: ${action.description}"${chipDisabled(meeting, action.id) ? html` disabled` : ''}><svg class="i" aria-hidden="true"><use href="${isCopied ? '#i-check' : '#i-copy'}"/></svg><span aria-hidden="true">${action.label}</span><span class="visually-hidden">${action.copyLabel}</span></button>`;
  }));
}

export function renderPromptSheet(meeting) {
  const shown = Boolean(meeting) && !isBlank(meeting.transcript) && meeting.status !== 'recording' && meeting.status !== 'processing';
  setHidden('prompt-sheet', !shown);
  renderPromptBar(meeting);
}

function markCopied(actionId) {
  clearTimeout(copied.timer);
  copied.actionId = actionId;
  copied.timer = setTimeout(() => {
    copied.actionId = null;
    copied.timer = null;
    renderPromptBar(call('selectedMeeting'));
  }, COPIED_MS);
  renderPromptBar(call('selectedMeeting'));
}

// The text the chip copies.
export function composePrompt(meeting, prompt, transcript) {
  const block = [
    `Meeting title: ${meeting.title ?? ''}`,
    `Recorded: ${formatMeetingDate(meeting.started_at, false)}`,
    '',
    'Meeting transcript:',
    '<transcript>',
    transcript,
    '</transcript>',
  ].join('\n');
  const body = prompt.includes('{{transcript}}') ? prompt.split('{{transcript}}').join(block) : `${prompt}\n\n${block}`;
  return `${BUILT_IN_PROMPTS.writing_rules}\n\n${body}`;
}

function copiedToast(actionId) {
  const action = findAction(actionId);
  let kind = 'Custom';
  if (actionId === 'summary_prompt') kind = 'Summary';
  else if (actionId === 'action_items_prompt') kind = 'Action-items';
  else if (!action?.custom) kind = 'Custom';
  return `${kind} prompt copied with the transcript. Paste it into your AI, then bring the answer back.`;
}

export async function copyPromptWithTranscript(actionId) {
  const meeting = call('selectedMeeting');
  if (!meeting) return;
  const transcript = transcriptPlainText(meeting);
  const prompt = promptText(actionId).trim();
  if (!transcript || !prompt) {
    showToast(prompt ? 'There is no transcript to include yet.' : 'Write a prompt for this action first.');
    return;
  }
  try {
    await shell().clipboard.writeText(composePrompt(meeting, prompt, transcript));
  } catch (error) {
    showToast(`Could not copy the prompt: ${errorText(error)}`, 'error');
    return;
  }
  markCopied(actionId);
  showToast(copiedToast(actionId));
}

export function wirePromptBar() {
  byId('prompt-chips')?.addEventListener('click', (event) => {
    const chip = event.target.closest('.prompt-chip');
    if (chip && !chip.disabled) copyPromptWithTranscript(chip.dataset.actionId);
  });
}
