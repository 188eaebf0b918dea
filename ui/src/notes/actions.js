// Prompt actions: the two built-in prompts and the user's custom prompts, the chosen list shown as
// chips, and the prompt text of each action.
import { sharedTexts } from '@generated/shared_texts.js';
import { uiState } from '../shell/state.js';

export const BUILT_IN_PROMPTS = Object.freeze({
  summary: sharedTexts.notePrompts.summary,
  action_items: sharedTexts.notePrompts.action_items,
  writing_rules: sharedTexts.notePrompts.writing_rules,
});

const BUILT_IN_ACTIONS = [
  { id: 'summary_prompt', label: 'Summary', copyLabel: 'Copy summary prompt', description: 'Key points, decisions and open questions.', custom: false },
  { id: 'action_items_prompt', label: 'Action items', copyLabel: 'Copy action-items prompt', description: 'Tasks, owners and due dates.', custom: false },
];
export const BUILT_IN_IDS = BUILT_IN_ACTIONS.map((a) => a.id);
const DEFAULT_CHOSEN = ['summary_prompt', 'action_items_prompt', 'copy_transcript'];
const LEGACY_IDS = { refresh_notes: 'summary_prompt', copy_summary: 'summary_prompt', copy_actions: 'action_items_prompt' };

export const isBlank = (text) => String(text ?? '').trim() === '';

export function customPrompts(settings = uiState.settings) {
  const list = settings?.meeting_custom_prompts;
  return Array.isArray(list) ? list.filter((p) => p && typeof p.id === 'string') : [];
}

export function customLabel(name) {
  const trimmed = String(name ?? '').trim();
  return trimmed || 'Custom prompt';
}

export function customAction(prompt) {
  const label = customLabel(prompt.name);
  return { id: prompt.id, label, copyLabel: `Copy ${label.toLowerCase()} prompt`, description: 'Your own instructions.', custom: true };
}

// Built-ins first, then the custom prompts in stored order.
export function promptActions(settings = uiState.settings) {
  return [...BUILT_IN_ACTIONS, ...customPrompts(settings).map(customAction)];
}

export function findAction(id, settings = uiState.settings) {
  return promptActions(settings).find((a) => a.id === id) || null;
}

// The chosen list: legacy ids mapped, duplicates dropped, ids that are no prompt action dropped.
export function chosenActionIds(settings = uiState.settings) {
  const stored = settings?.meeting_quick_actions;
  const list = Array.isArray(stored) ? stored : DEFAULT_CHOSEN;
  const known = new Set(promptActions(settings).map((a) => a.id));
  const chosen = [];
  for (const raw of list) {
    const id = Object.hasOwn(LEGACY_IDS, raw) ? LEGACY_IDS[raw] : raw;
    if (typeof id === 'string' && known.has(id) && !chosen.includes(id)) chosen.push(id);
  }
  return chosen;
}

export function chosenActions(settings = uiState.settings) {
  return chosenActionIds(settings).map((id) => findAction(id, settings));
}

// The stored prompt of a built-in: the setting, or the built-in text only when it is absent or null.
export function builtInPromptText(id, settings = uiState.settings) {
  const key = id === 'summary_prompt' ? 'meeting_summary_prompt' : 'meeting_action_items_prompt';
  const value = settings?.[key];
  if (value === undefined || value === null) return defaultPromptText(id);
  return String(value);
}

export function defaultPromptText(id) {
  return id === 'summary_prompt' ? BUILT_IN_PROMPTS.summary : BUILT_IN_PROMPTS.action_items;
}

export function promptText(id, settings = uiState.settings) {
  if (BUILT_IN_IDS.includes(id)) return builtInPromptText(id, settings);
  const custom = customPrompts(settings).find((p) => p.id === id);
  return typeof custom?.prompt === 'string' ? custom.prompt : '';
}

// The name a note goes by in its heading and editor.
export function noteName(actionId) {
  if (actionId === 'summary_prompt') return 'Summary';
  if (actionId === 'action_items_prompt') return 'Action items';
  const action = findAction(actionId);
  return action ? action.label : 'Note';
}
