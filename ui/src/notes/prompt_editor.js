// The prompt editor ("Your prompts"): which prompts show as chips, in what order, their texts
// and the user's own prompts. Nothing reaches the settings before "Save".
import { errorText, invoke } from '../shell/bridge.js';
import { confirmAction } from '../shell/confirm.js';
import { byId, html, setHidden, setMarkup, setText } from '../shell/dom.js';
import { call, emit } from '../shell/hooks.js';
import { uiState } from '../shell/state.js';
import { showToast } from '../shell/toast.js';
import {
  BUILT_IN_IDS, builtInPromptText, chosenActionIds, chosenActions, customLabel, customPrompts, defaultPromptText,
  findAction, isBlank, promptActions,
} from './actions.js';

const dialog = () => byId('action-settings-dialog');
const textArea = () => byId('prompt-template-input');
const ATTENTION_MS = 1200;
let attentionTimer = null;

// Stored prompt texts lose the transcript marker (it is added automatically) and extra blank lines.
export function cleanPrompt(text) {
  return String(text ?? '').split('{{transcript}}').join('').replace(/(?:\r?\n){3,}/g, '\n\n').trim();
}

const isBuiltIn = (id) => BUILT_IN_IDS.includes(id);
const draftOf = (id) => uiState.customDrafts.find((d) => d.id === id);

function labelOf(id) {
  const draft = draftOf(id);
  if (draft) return customLabel(draft.name);
  return findAction(id)?.label ?? id;
}
function descriptionOf(id) {
  return draftOf(id) ? 'Your own instructions.' : findAction(id)?.description ?? '';
}

export function openPromptEditor() {
  const chosen = chosenActionIds();
  uiState.customDrafts = customPrompts().map((p) => ({ id: p.id, name: typeof p.name === 'string' ? p.name : '' }));
  uiState.actionSettingsChecked = new Set(chosen);
  uiState.actionSettingsOrder = [...chosen, ...promptActions().map((a) => a.id).filter((id) => !chosen.includes(id))];
  const drafts = {};
  for (const id of BUILT_IN_IDS) drafts[id] = cleanPrompt(builtInPromptText(id));
  for (const p of customPrompts()) drafts[p.id] = cleanPrompt(typeof p.prompt === 'string' ? p.prompt : '');
  uiState.promptDrafts = drafts;
  uiState.activePromptTemplate = 'summary_prompt';
  const element = dialog();
  if (element && !element.open) element.showModal();
  showEditing();
}

function renderList() {
  const order = uiState.actionSettingsOrder;
  setMarkup(byId('action-settings-list'), order.map((id, index) => {
    const label = labelOf(id);
    const draft = draftOf(id);
    const checked = uiState.actionSettingsChecked.has(id);
    return html`<div class="prompt-row${id === uiState.activePromptTemplate ? ' editing' : ''}" role="button" tabindex="0" data-id="${id}" aria-label="Edit ${label} prompt">
<input type="checkbox" class="prompt-check" data-row-action="check" aria-label="Show ${label} in meetings"${checked ? html` checked` : ''}>
<div class="prompt-row-main">${draft
    ? html`<input type="text" class="prompt-name-input" maxlength="40" placeholder="Name this prompt" aria-label="Prompt name" value="${draft.name}">`
    : html`<span class="prompt-row-name">${label}</span>`}<span class="prompt-row-desc">${descriptionOf(id)}</span></div>
<div class="prompt-row-buttons">${draft ? html`<button type="button" class="icon-button prompt-row-button" data-row-action="delete" aria-label="Delete ${label}" title="Delete ${label}">✕</button>` : ''}<button type="button" class="icon-button prompt-row-button" data-row-action="up" aria-label="Move ${label} up" title="Move ${label} up"${index === 0 ? html` disabled` : ''}>▲</button><button type="button" class="icon-button prompt-row-button" data-row-action="down" aria-label="Move ${label} down" title="Move ${label} down"${index === order.length - 1 ? html` disabled` : ''}>▼</button></div>
</div>`;
  }));
}

function showEditing({ focus = true } = {}) {
  renderList();
  const id = uiState.activePromptTemplate;
  const area = textArea();
  const draft = uiState.promptDrafts[id] ?? '';
  if (area) area.value = draft;
  setText('prompt-editing-name', labelOf(id));
  setHidden('restore-prompt-button', !isBuiltIn(id));
  setText('prompt-editing-help', isBuiltIn(id)
    ? 'Used for every meeting. The latest transcript is added automatically.'
    : 'Rename or delete this prompt in the list above. The latest transcript is added automatically.');
  if (!focus || !area) return;
  area.focus();
  if (isBlank(draft)) {
    clearTimeout(attentionTimer);
    area.classList.add('attention');
    attentionTimer = setTimeout(() => area.classList.remove('attention'), ATTENTION_MS);
  }
}

function storeCurrentText() {
  const id = uiState.activePromptTemplate;
  const area = textArea();
  if (area && (isBuiltIn(id) || draftOf(id))) uiState.promptDrafts[id] = area.value;
}

function editPrompt(id) {
  storeCurrentText();
  uiState.activePromptTemplate = id;
  showEditing();
}

function moveRow(id, step) {
  const order = uiState.actionSettingsOrder;
  const at = order.indexOf(id);
  const to = at + step;
  if (at < 0 || to < 0 || to >= order.length) return;
  [order[at], order[to]] = [order[to], order[at]];
  renderList();
}

function deleteCustom(id) {
  uiState.customDrafts = uiState.customDrafts.filter((d) => d.id !== id);
  uiState.actionSettingsOrder = uiState.actionSettingsOrder.filter((x) => x !== id);
  uiState.actionSettingsChecked.delete(id);
  delete uiState.promptDrafts[id];
  if (uiState.activePromptTemplate === id) {
    uiState.activePromptTemplate = 'summary_prompt';
    showEditing({ focus: false });
  } else {
    renderList();
  }
  showToast('Custom prompt removed. Save to apply.');
}

function newCustomId() {
  const random = Math.random().toString(36).slice(2, 7);
  return `custom_${Date.now().toString(36)}${random}`;
}

function newCustomName() {
  const used = new Set(uiState.customDrafts.map((d) => String(d.name ?? '').trim().toLowerCase()));
  if (!used.has('custom prompt')) return 'Custom prompt';
  for (let n = 2; ; n += 1) {
    if (!used.has(`custom prompt ${n}`)) return `Custom prompt ${n}`;
  }
}

function addCustomPrompt() {
  storeCurrentText();
  const id = newCustomId();
  uiState.customDrafts.push({ id, name: newCustomName() });
  uiState.promptDrafts[id] = '';
  uiState.actionSettingsChecked.add(id);
  uiState.actionSettingsOrder.push(id);
  uiState.activePromptTemplate = id;
  showEditing({ focus: false });
  const field = rowOf(id)?.querySelector('.prompt-name-input');
  field?.focus();
  field?.select();
}

const rowOf = (id) => Array.from(byId('action-settings-list')?.querySelectorAll('.prompt-row') || []).find((r) => r.dataset.id === id);

function customsAsSaved() {
  return uiState.customDrafts.map((d) => ({ id: d.id, name: String(d.name ?? '').trim(), prompt: String(uiState.promptDrafts[d.id] ?? '').trim() }));
}
const checkedInOrder = () => uiState.actionSettingsOrder.filter((id) => uiState.actionSettingsChecked.has(id));

function hasUnsavedChanges() {
  storeCurrentText();
  if (JSON.stringify(checkedInOrder()) !== JSON.stringify(chosenActionIds())) return true;
  for (const id of BUILT_IN_IDS) {
    if (String(uiState.promptDrafts[id] ?? '').trim() !== cleanPrompt(builtInPromptText(id))) return true;
  }
  const stored = customPrompts().map((p) => ({ id: p.id, name: String(p.name ?? '').trim(), prompt: cleanPrompt(p.prompt) }));
  return JSON.stringify(customsAsSaved()) !== JSON.stringify(stored);
}

export function promptsSummary() {
  const labels = chosenActions().map((a) => a.label);
  return labels.length ? `${labels.join(', ')}.` : 'No meeting actions selected yet.';
}

export async function savePrompts() {
  if (!uiState.settings) return;
  storeCurrentText();
  const checked = checkedInOrder();
  if (!checked.length) {
    showToast('Choose at least one prompt to show in meetings.', 'error');
    return;
  }
  const unnamed = uiState.customDrafts.find((d) => isBlank(d.name));
  if (unnamed) {
    uiState.activePromptTemplate = unnamed.id;
    showEditing({ focus: false });
    rowOf(unnamed.id)?.querySelector('.prompt-name-input')?.focus();
    showToast('Give every custom prompt a name.', 'error');
    return;
  }
  const empty = checked.find((id) => isBlank(uiState.promptDrafts[id]));
  if (empty) {
    uiState.activePromptTemplate = empty;
    showEditing();
    showToast('Write a prompt before adding that action.', 'error');
    return;
  }
  const updates = {
    meeting_quick_actions: checked,
    meeting_summary_prompt: String(uiState.promptDrafts.summary_prompt ?? '').trim(),
    meeting_action_items_prompt: String(uiState.promptDrafts.action_items_prompt ?? '').trim(),
    meeting_custom_prompts: customsAsSaved(),
  };
  let saved;
  try {
    saved = await invoke('update_settings', { updates });
  } catch (error) {
    showToast(`Could not save meeting actions: ${errorText(error)}`, 'error');
    return;
  }
  uiState.settings = saved;
  dialog()?.close();
  setText('settings-actions-copy', promptsSummary());
  emit('promptDrafts');
  const meeting = call('selectedMeeting');
  if (meeting) call('renderPromptSheet', meeting);
  showToast('Meeting actions saved.');
}

async function closeEditor() {
  if (hasUnsavedChanges()) {
    const discard = await confirmAction('Discard unsaved changes?', 'Your edits to the action buttons or prompt text haven\'t been saved.', 'Discard changes', true);
    if (!discard) return;
  }
  dialog()?.close();
}

function onListClick(event) {
  const row = event.target.closest('.prompt-row');
  if (!row) return;
  const id = row.dataset.id;
  const action = event.target.closest('[data-row-action]')?.dataset.rowAction;
  if (action === 'up' || action === 'down') {
    moveRow(id, action === 'up' ? -1 : 1);
    return;
  }
  if (action === 'delete') {
    deleteCustom(id);
    return;
  }
  if (event.target.closest('.prompt-name-input')) return;
  if (action === 'check') {
    if (event.target.checked) uiState.actionSettingsChecked.add(id);
    else uiState.actionSettingsChecked.delete(id);
  }
  editPrompt(id);
}

export function wirePromptEditor() {
  const list = byId('action-settings-list');
  list?.addEventListener('click', onListClick);
  list?.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter' && event.key !== ' ') return;
    const row = event.target.closest('.prompt-row');
    if (!row || event.target !== row) return;
    event.preventDefault();
    editPrompt(row.dataset.id);
  });
  list?.addEventListener('input', (event) => {
    const field = event.target.closest('.prompt-name-input');
    if (!field) return;
    const id = field.closest('.prompt-row')?.dataset.id;
    const draft = draftOf(id);
    if (!draft) return;
    draft.name = field.value;
    if (id === uiState.activePromptTemplate) setText('prompt-editing-name', labelOf(id));
  });
  textArea()?.addEventListener('input', () => {
    uiState.promptDrafts[uiState.activePromptTemplate] = textArea().value;
  });
  byId('restore-prompt-button')?.addEventListener('click', () => {
    const id = uiState.activePromptTemplate;
    if (!isBuiltIn(id)) return;
    uiState.promptDrafts[id] = defaultPromptText(id);
    textArea().value = uiState.promptDrafts[id];
    textArea().focus();
  });
  byId('add-custom-prompt-button')?.addEventListener('click', addCustomPrompt);
  byId('save-action-settings-button')?.addEventListener('click', savePrompts);
  byId('close-action-settings-button')?.addEventListener('click', closeEditor);
  byId('cancel-action-settings-button')?.addEventListener('click', closeEditor);
  dialog()?.addEventListener('cancel', (event) => {
    event.preventDefault();
    closeEditor();
  });
}
