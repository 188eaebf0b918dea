// The little Markdown that notes use: bullets, fourth-level headings, paragraphs, bold and code.
// Every piece is escaped before any markup is added, so typed markup stays text. Each block
// takes its direction from its own text (dir="auto"), so a right-to-left line reads as one.
import { escapeHtml } from '../shell/dom.js';

function inline(text) {
  return escapeHtml(text)
    .replace(/\*\*([^*]+)\*\*/g, '<strong>$1</strong>')
    .replace(/`([^`]+)`/g, '<code>$1</code>');
}

const LIST_ITEM = /^\s*(?:[-*+]|\d+[.)])\s+(.*)$/;
const HEADING = /^\s*#{1,6}\s+(.*)$/;

export function renderMarkdown(text) {
  const lines = String(text ?? '').trim().split(/\r\n|\r|\n/);
  let out = '';
  let listOpen = false;
  for (const line of lines) {
    const item = LIST_ITEM.exec(line);
    if (item) {
      if (!listOpen) out += '<ul dir="auto">';
      listOpen = true;
      out += `<li>${inline(item[1])}</li>`;
      continue;
    }
    if (listOpen) out += '</ul>';
    listOpen = false;
    if (line.trim() === '') continue;
    const heading = HEADING.exec(line);
    out += heading ? `<h4 dir="auto">${inline(heading[1])}</h4>` : `<p dir="auto">${inline(line)}</p>`;
  }
  if (listOpen) out += '</ul>';
  return out;
}
