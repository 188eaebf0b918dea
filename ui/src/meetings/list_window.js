// The library's rows in a scrolling element, drawn only near the visible part: a spacer above
// and one below stand for the rows not in the document, so the scrollbar and the scroll position
// are those of the whole list. Rows differ in height (titles wrap, badges, day labels), so each
// drawn row is measured and kept by its key; a row not yet drawn counts as the average measured
// row. The cost of a redraw depends on the rows near the view, never on the length of the list.

// Beyond the visible part, this much is drawn above and below, at the least (keyboard focus
// moving to the next row and short scrolls find it drawn already).
const MIN_OVERSCAN = 320;
// Before anything is measured: the rows' usual heights in this stylesheet.
const FIRST_ESTIMATE = { item: 58, label: 28 };
// Drawn while the list is hidden (no height to fill): enough for a first screen.
const HIDDEN_HEIGHT = 900;

const template = document.createElement('template');

// `rows`: [{ key, label }], `label` set when the row holds a day label (rows with one are
// estimated apart from those without); `markupOf(index)` gives a row's whole markup text, which
// decides whether a drawn row is kept or drawn again.
export function createListWindow(list) {
  let rows = [];
  let markupOf = () => '';
  let offsets = new Float64Array(1);
  let stale = true;
  const heights = new Map();
  const guess = { I: 0, L: 0 };
  let width = -1;
  let first = 0;
  let end = 0;
  const drawn = new Map(); // key -> { element, markup }
  let top = null;
  let bottom = null;

  const heightKey = (row) => `${row.label ? 'L' : 'I'}${row.key}`;

  function layout() {
    if (!stale) return;
    // A row not measured yet counts as the average of the first rows measured. The guess is
    // kept until the width changes: a row measured later moves only the rows below it.
    if (!guess.I || !guess.L) {
      const sums = { L: [0, 0], I: [0, 0] };
      for (const [key, height] of heights) {
        sums[key[0]][0] += height;
        sums[key[0]][1] += 1;
      }
      if (!guess.I && sums.I[1]) guess.I = sums.I[0] / sums.I[1];
      if (!guess.L && sums.L[1]) guess.L = sums.L[0] / sums.L[1];
    }
    const item = guess.I || FIRST_ESTIMATE.item;
    const labelled = guess.L || item + FIRST_ESTIMATE.label;
    offsets = new Float64Array(rows.length + 1);
    for (let i = 0; i < rows.length; i += 1) {
      const key = heightKey(rows[i]);
      const height = heights.get(key);
      offsets[i + 1] = offsets[i] + (height === undefined ? (key[0] === 'L' ? labelled : item) : height);
    }
    stale = false;
  }

  // The first row whose bottom lies below `y`.
  function rowAt(y) {
    let lo = 0;
    let hi = rows.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (offsets[mid + 1] <= y) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }

  function wanted() {
    const view = list.clientHeight;
    const from = view > 0 ? list.scrollTop : 0;
    const span = view > 0 ? view : HIDDEN_HEIGHT;
    const over = view > 0 ? Math.max(MIN_OVERSCAN, view) : 0;
    const a = rowAt(Math.max(0, from - over));
    const b = Math.min(rows.length, rowAt(from + span + over) + 1);
    return [a, Math.max(a, b)];
  }

  function ensureSpacers() {
    if (top && top.parentNode === list && bottom.parentNode === list) return;
    list.textContent = '';
    drawn.clear();
    first = 0;
    end = 0;
    top = document.createElement('div');
    bottom = document.createElement('div');
    for (const spacer of [top, bottom]) {
      spacer.className = 'meeting-list-spacer';
      spacer.setAttribute('aria-hidden', 'true');
      list.append(spacer);
    }
  }

  function elementOf(markup) {
    template.innerHTML = markup;
    return template.content.firstElementChild;
  }

  // Puts rows [a, b) between the spacers: a drawn row whose markup is unchanged stays as it is
  // (its focus and hover with it); a changed one is replaced, keeping the focus it had.
  function draw(a, b) {
    const keep = new Set();
    for (let i = a; i < b; i += 1) keep.add(rows[i].key);
    let focusedKey = null;
    for (const [key, entry] of drawn) {
      const focused = entry.element.contains(document.activeElement);
      if (focused) focusedKey = key;
      if (keep.has(key)) continue;
      entry.element.remove();
      drawn.delete(key);
      // The focused row scrolled away: the list keeps the focus, so Tab goes on from its rows.
      if (focused) list.focus({ preventScroll: true });
    }
    let cursor = top.nextSibling;
    for (let i = a; i < b; i += 1) {
      const row = rows[i];
      const markup = markupOf(i);
      const entry = drawn.get(row.key);
      let element;
      if (entry && entry.markup === markup) {
        element = entry.element;
      } else {
        element = elementOf(markup);
        if (entry) {
          entry.element.replaceWith(element);
          if (entry.element === cursor) cursor = element;
        }
        drawn.set(row.key, { element, markup });
        if (entry && row.key === focusedKey) {
          const target = element.querySelector('button') || element;
          target.focus({ preventScroll: true });
        }
      }
      if (element === cursor) cursor = cursor.nextSibling;
      else list.insertBefore(element, cursor);
    }
    first = a;
    end = b;
  }

  // Reads the drawn rows' heights; true when any differs from what the layout counted on.
  function measure() {
    if (list.clientHeight === 0) return false;
    let changed = false;
    for (let i = first; i < end; i += 1) {
      const entry = drawn.get(rows[i].key);
      if (!entry) continue;
      const height = entry.element.getBoundingClientRect().height;
      const key = heightKey(rows[i]);
      if (heights.get(key) !== height) {
        heights.set(key, height);
        changed = true;
      }
    }
    if (changed) stale = true;
    return changed;
  }

  function placeSpacers() {
    top.style.height = `${offsets[first]}px`;
    bottom.style.height = `${offsets[rows.length] - offsets[end]}px`;
  }

  // Whether the view is at the list's end.
  const atListEnd = () => list.clientHeight > 0 && list.scrollTop > 0 && list.scrollTop + list.clientHeight >= list.scrollHeight - 1;
  // Whether it was there when last drawn or scrolled: a resize has already moved the rows when
  // the list hears of it.
  let pinned = false;

  // The list's box changed size. At another width the rows wrap anew and what was measured no
  // longer holds: the rows drawn are measured again at once (the guess for the others comes from
  // them), and the row at the top of the view is put back where it was, so the rows near the
  // view stay drawn.
  function resized(clientWidth) {
    if (clientWidth === width) return;
    width = clientWidth;
    const shown = rows.length > 0 && list.clientHeight > 0;
    let anchor = 0;
    let within = 0;
    if (shown) {
      layout();
      anchor = rowAt(list.scrollTop);
      const height = offsets[anchor + 1] - offsets[anchor];
      within = height > 0 ? (list.scrollTop - offsets[anchor]) / height : 0;
    }
    heights.clear();
    guess.I = 0;
    guess.L = 0;
    stale = true;
    if (!shown) return;
    measure();
    layout();
    placeSpacers();
    const target = pinned ? list.scrollHeight - list.clientHeight
      : offsets[anchor] + within * (offsets[anchor + 1] - offsets[anchor]);
    if (Math.abs(list.scrollTop - target) >= 1) list.scrollTop = target;
  }

  // Draws what the scroll position needs, measures it, and corrects the spacers so that the row
  // at the top of the view stays where it is when the rows above it were guessed wrong.
  function update(sizeChanged = false) {
    if (!top) return;
    const clientWidth = list.clientWidth;
    if (width === -1 && clientWidth > 0) {
      width = clientWidth;
      stale = true;
    } else if (clientWidth > 0) {
      resized(clientWidth);
    }
    // Scrolled to the end, the list stays at its end when the rows drawn there turn out taller
    // or shorter than guessed, and when the window is resized.
    const atEnd = atListEnd() || (sizeChanged && pinned);
    for (let pass = 0; pass < 4; pass += 1) {
      layout();
      const [a, b] = wanted();
      const anchor = rows.length ? rowAt(list.scrollTop) : 0;
      const anchorShift = list.scrollTop - offsets[anchor];
      if (a !== first || b !== end || pass === 0) draw(a, b);
      placeSpacers();
      if (!measure()) break;
      layout();
      placeSpacers();
      const target = atEnd ? list.scrollHeight - list.clientHeight : offsets[anchor] + anchorShift;
      if (list.clientHeight > 0 && Math.abs(list.scrollTop - target) >= 1) list.scrollTop = target;
    }
    pinned = atListEnd();
  }

  list.addEventListener('scroll', () => {
    if (!top || !rows.length) return;
    const [a, b] = wanted();
    if (a !== first || b !== end) update();
    else pinned = atListEnd();
  }, { passive: true });
  if (typeof ResizeObserver === 'function') {
    let seen = '';
    new ResizeObserver(() => {
      const size = `${list.clientWidth}x${list.clientHeight}`;
      if (size === seen) return;
      seen = size;
      update(true);
    }).observe(list);
  }

  return {
    setRows(next, markup) {
      ensureSpacers();
      rows = next;
      markupOf = markup;
      stale = true;
      update();
    },
    // The list shows something else (the empty line): the rows are forgotten.
    clear() {
      rows = [];
      drawn.clear();
      top = null;
      bottom = null;
      first = 0;
      end = 0;
    },
    // Scrolls so that row `index` is in view (nearest edge), drawing it, and returns its element.
    reveal(index) {
      if (!top || index < 0 || index >= rows.length) return null;
      layout();
      const view = list.clientHeight;
      if (offsets[index] < list.scrollTop) list.scrollTop = offsets[index];
      else if (offsets[index + 1] > list.scrollTop + view) list.scrollTop = offsets[index + 1] - view;
      update();
      return drawn.get(rows[index].key)?.element ?? null;
    },
    indexOfKey(key) {
      return rows.findIndex((row) => row.key === key);
    },
    get length() {
      return rows.length;
    },
  };
}
