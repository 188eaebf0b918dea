// Plain functions over a meeting's transcript segments: matches, highlights, speakers,
// paragraphs. Nothing here touches the document.

// Every exact, case-sensitive occurrence of `query`, segment by segment, scanning each text from
// the left and continuing behind a match (matches never overlap).
export function findMatches(segments, query) {
  const matches = [];
  if (!query) return matches;
  segments.forEach((segment, index) => {
    const text = String(segment?.text ?? '');
    for (let at = text.indexOf(query); at !== -1; at = text.indexOf(query, at + query.length)) {
      matches.push({ index, offset: at });
    }
  });
  return matches;
}

export function countOccurrences(text, query) {
  if (!query) return 0;
  let count = 0;
  for (let at = text.indexOf(query); at !== -1; at = text.indexOf(query, at + query.length)) count += 1;
  return count;
}

// The backend's replace-all of one text: left to right, inserted text is not searched again.
export function replaceAllIn(text, search, replacement) {
  return search ? String(text).split(search).join(replacement) : String(text);
}

// How many occurrences the backend replaced, judged from its answer against the segments the
// page showed: a segment the backend left alone counts nothing, even when the page still showed
// the query in it; a changed segment counts the occurrences in its shown text when replacing
// those gives the answered text, else (it was changed elsewhere meanwhile, or not shown) the
// occurrences of the replacement now in it.
export function replacedCount(shown, answered, search, replacement) {
  const before = new Map();
  for (const segment of shown) {
    const key = Number(segment?.start_seconds);
    if (!before.has(key)) before.set(key, []);
    before.get(key).push(String(segment?.text ?? ''));
  }
  let count = 0;
  for (const segment of answered) {
    const now = String(segment?.text ?? '');
    const candidates = before.get(Number(segment?.start_seconds)) || [];
    const old = candidates.find((text) => text === now || replaceAllIn(text, search, replacement) === now);
    if (old !== undefined) {
      if (old === now && search !== replacement) continue;
      count += countOccurrences(old, search);
      continue;
    }
    count += replacement ? countOccurrences(now, replacement) : 0;
  }
  return count;
}

// Segment index -> highlight times: a time goes to the last segment starting at or before it
// (a time before the first segment goes to the first); times keep their stored order.
export function placeHighlights(times, segments) {
  const placed = new Map();
  if (!Array.isArray(times) || !segments.length) return placed;
  for (const raw of times) {
    const time = Number(raw);
    if (!Number.isFinite(time)) continue;
    let lo = 0;
    let hi = segments.length - 1;
    let found = 0;
    while (lo <= hi) {
      const mid = (lo + hi) >> 1;
      if (Number(segments[mid].start_seconds) <= time) {
        found = mid;
        lo = mid + 1;
      } else {
        hi = mid - 1;
      }
    }
    if (!placed.has(found)) placed.set(found, []);
    placed.get(found).push(time);
  }
  return placed;
}

export const speakerOf = (segment) => (typeof segment?.speaker === 'string' && segment.speaker !== '' ? segment.speaker : null);

// Colour slots: "You" always 1; every other speaker, by first appearance, 0, 2, 3, 0, 2, 3, ...
const CYCLE = [0, 2, 3];
export function speakerSlots(segments) {
  const slots = new Map();
  let next = 0;
  for (const segment of segments) {
    const speaker = speakerOf(segment);
    if (speaker === null || slots.has(speaker)) continue;
    if (speaker === 'You') slots.set(speaker, 1);
    else {
      slots.set(speaker, CYCLE[next % CYCLE.length]);
      next += 1;
    }
  }
  return slots;
}

// One entry per speaker in order of first appearance: its longest segment (the earlier on a tie)
// as its voice sample and its number of segments.
export function rosterOf(segments) {
  const entries = new Map();
  for (const segment of segments) {
    const speaker = speakerOf(segment);
    if (speaker === null) continue;
    const length = Math.max(0, Number(segment.end_seconds) - Number(segment.start_seconds)) || 0;
    const entry = entries.get(speaker);
    if (!entry) entries.set(speaker, { speaker, sample: segment, length, parts: 1 });
    else {
      entry.parts += 1;
      if (length > entry.length) {
        entry.sample = segment;
        entry.length = length;
      }
    }
  }
  return Array.from(entries.values());
}

// A transcript text without segments, as paragraphs: sentences end at ".", "!" or "?" followed by
// white space and a capital A-Z; a sentence opens a new paragraph once the current one has
// passed 420 characters.
export function transcriptParagraphs(text) {
  const sentences = String(text ?? '').trim().split(/(?<=[.!?])\s+(?=[A-Z])/);
  const paragraphs = [];
  for (const sentence of sentences) {
    if (!sentence) continue;
    if (!paragraphs.length || paragraphs[paragraphs.length - 1].length > 420) paragraphs.push(sentence);
    else paragraphs[paragraphs.length - 1] += ` ${sentence}`;
  }
  return paragraphs;
}

export function transcriptText(segments) {
  return segments.map((s) => String(s?.text ?? '').trim()).filter(Boolean).join(' ');
}
