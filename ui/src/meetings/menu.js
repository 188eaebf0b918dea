// The stage's More menu: toggle, keys, and closing on a press outside it.
import { byId } from '../shell/dom.js';

const menu = () => byId('meeting-more-menu');
const button = () => byId('meeting-more-button');
const enabledItems = () => Array.from(menu()?.querySelectorAll('[role="menuitem"]') || []).filter((item) => !item.disabled);

export function isMeetingMenuOpen() {
  const element = menu();
  return Boolean(element) && !element.classList.contains('hidden');
}

export function closeMeetingMenu({ focusButton = false } = {}) {
  const element = menu();
  if (!element) return;
  element.classList.add('hidden');
  button()?.setAttribute('aria-expanded', 'false');
  if (focusButton) button()?.focus();
}

function openMeetingMenu() {
  menu().classList.remove('hidden');
  button().setAttribute('aria-expanded', 'true');
  enabledItems()[0]?.focus();
}

function moveFocus(step) {
  const items = enabledItems();
  if (!items.length) return;
  const at = items.indexOf(document.activeElement);
  const next = at < 0 ? (step > 0 ? 0 : items.length - 1) : (at + step + items.length) % items.length;
  items[next].focus();
}

export function wireMeetingMenu() {
  button()?.addEventListener('click', () => {
    if (isMeetingMenuOpen()) closeMeetingMenu();
    else openMeetingMenu();
  });
  menu()?.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') {
      event.preventDefault();
      event.stopPropagation();
      closeMeetingMenu({ focusButton: true });
    } else if (event.key === 'ArrowDown') {
      event.preventDefault();
      moveFocus(1);
    } else if (event.key === 'ArrowUp') {
      event.preventDefault();
      moveFocus(-1);
    }
  });
  // Choosing an item closes the menu (after the item's own handler ran).
  menu()?.addEventListener('click', (event) => {
    if (event.target.closest('[role="menuitem"]')) closeMeetingMenu();
  });
  document.addEventListener('pointerdown', (event) => {
    if (isMeetingMenuOpen() && !event.target.closest?.('.menu-anchor')) closeMeetingMenu();
  });
}
