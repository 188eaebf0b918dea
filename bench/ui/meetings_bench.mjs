// Meetings page in headless Chromium: the list of 10,000 meetings, a search keystroke over it,
// drawing a three-hour transcript of 2,000 segments and a find keystroke across it.
//   QUORVANE_PAGE_DIR=build/ui/page node bench/ui/meetings_bench.mjs
// Each figure is timed inside the page: from the event that starts the work to the end of the
// layout it forced, median of the rounds.
import { openPage, closeBrowser } from '../../tests/ui/harness.mjs';
import { library, ids, manyMeetings, segments } from '../../tests/ui/library.mjs';

const ROUNDS = 15;
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
async function measure(ui, fn, argOf = () => undefined) {
  const work = [];
  for (let i = 0; i < ROUNDS; i += 1) work.push(await ui.evaluate(fn, argOf(i)));
  return median(work);
}
// One keystroke: the field's new text, its input event, and the layout of the box it redraws.
const typeInto = ([fieldId, boxId, text]) => {
  const t = performance.now();
  const field = document.getElementById(fieldId);
  field.value = text;
  field.dispatchEvent(new Event('input', { bubbles: true }));
  document.getElementById(boxId).offsetHeight;
  return performance.now() - t;
};
const report = (name, ms, goal) => console.log(`${name.padEnd(58)} ${ms.toFixed(1).padStart(7)} ms${goal ? `  (goal < ${goal} ms)` : ''}`);

// The page tests' harness holds the page's clock still (performance.now() with it); here it runs.
const many = await openPage({ answers: { list_meetings: { value: manyMeetings(10000) } } });
await many.clock.resume();
await many.click('#nav-meetings');
await many.page.waitForFunction(() => document.getElementById('meetings-list-count').textContent === '10000'
  && document.querySelector('#meeting-list .meeting-item'));
report('list of 10,000 meetings: first rows drawn (filter chip "All")', await measure(many, () => {
  const t = performance.now();
  document.getElementById('filter-all').click();
  document.getElementById('meeting-list').offsetHeight;
  return performance.now() - t;
}), 100);
// The list draws only the rows near the view: a jump to another part of it draws those.
report('list of 10,000 meetings: a jump to another part drawn', await measure(many, (at) => new Promise((resolve) => {
  const list = document.getElementById('meeting-list');
  const t = performance.now();
  list.addEventListener('scroll', () => {
    list.offsetHeight;
    resolve(performance.now() - t);
  }, { once: true });
  list.scrollTop = at * list.scrollHeight;
}), (i) => [0.9, 0.1, 0.5][i % 3]), 50);
const words = ['b', 'bu', 'bud', 'budg', 'budge', 'budget', 'budget ', 'budget a'];
report('search keystroke over 10,000 meetings', await measure(many, typeInto,
  (i) => ['meeting-search', 'meeting-list', words[i % words.length]]), 50);
await many.close();

const long = await openPage({ answers: { list_meetings: { value: library() }, get_meeting_transcript_segments: { value: segments(2000) } } });
await long.clock.resume();
await long.click('#nav-meetings');
await long.click(`.meeting-item[data-meeting-id="${ids.long}"]`);
await long.page.waitForFunction(() => document.getElementById('transcript-body').children.length === 2000);
// Escape in a segment editor draws the transcript again (unchanged turns are kept).
report('three-hour transcript of 2,000 segments drawn again', await measure(long, () => {
  document.querySelector('#transcript-body .turn-edit').click();
  const t = performance.now();
  document.querySelector('#transcript-body .segment-text-input')
    .dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
  document.getElementById('transcript-body').offsetHeight;
  return performance.now() - t;
}), 150);
await long.page.keyboard.press('Control+f');
const queries = ['t', 'th', 'the', 'the ', 'the b', 'the bu', 'the bud', 'the budg'];
report('find keystroke across 2,000 segments', await measure(long, typeInto,
  (i) => ['transcript-search-input', 'transcript-body', queries[i % queries.length]]), 30);
console.log(`  (find count after the rounds: ${await long.text('#transcript-search-count')})`);
await long.close();
await closeBrowser();
