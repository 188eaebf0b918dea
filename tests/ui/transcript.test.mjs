// The transcript pane: turns and their colours, highlights, find and replace, segment editing,
// the speaker roster with renaming and merging, voice samples, and long transcripts.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, closeBrowser, backendAnswer, meeting } from './harness.mjs';
import { HOSTILE, ids, library, segments, joined, tracks } from './library.mjs';

after(closeBrowser);

const MID = ids.ready;
const until = (ui, fn, arg) => ui.page.waitForFunction(fn, arg, { timeout: 5000 });
const seg = (start, text, speaker = null, end = start + 4) => ({ start_seconds: start, end_seconds: end, text, speaker });
const withSegments = (list, overrides = {}) => library().map((m) => (m.id === MID ? { ...m, transcript: joined(list), highlights: [], ...overrides } : m));

async function openWith(list, { overrides = {}, answers = {}, storage = {} } = {}) {
  const ui = await openPage({ storage, answers: { list_meetings: { value: withSegments(list, overrides) },
    get_meeting_transcript_segments: { value: list }, ...answers } });
  await ui.click('#nav-meetings');
  await ui.click(`.meeting-item[data-meeting-id="${MID}"]`);
  await until(ui, (n) => document.querySelectorAll('#transcript-body .speaker-turn').length === n && document.querySelector('.meeting-item.active'), list.length);
  return ui;
}
const turnTexts = (ui) => ui.evaluate(() => Array.from(document.querySelectorAll('#transcript-body .speaker-turn .turn-text')).map((e) => e.textContent));
// Toasts stay up on the test clock, so each one read is dismissed: the next read waits for a new one.
const toastSoon = async (ui, kind = 'error') => {
  await until(ui, (k) => document.getElementById(k === 'error' ? 'toast-error-message' : 'toast-message').textContent, kind);
  const text = (await ui.toast())[kind];
  await ui.evaluate(() => document.getElementById('dismiss-toast').click());
  return text;
};
async function screenshots(ui, name) {
  await ui.evaluate(() => { document.getElementById('meeting-list').scrollTop = 0; });
  return ui.screenshots(name);
}

test('turns: colour slots by first appearance with You fixed, highlights placed by start times, every value shown as text', async () => {
  const list = [seg(5, 'First line', 'Speaker 2'), seg(10, HOSTILE, 'You'), seg(15, 'Third', HOSTILE), seg(20, 'Fourth', 'Speaker 4'),
    seg(25, 'Fifth', 'Speaker 5'), seg(30, 'No speaker here')];
  const ui = await openWith(list, { overrides: { highlights: [10, 2, 40.5, 12] } });
  const turns = await ui.evaluate(() => Array.from(document.querySelectorAll('#transcript-body .speaker-turn')).map((t) => ({
    speaker: t.dataset.speaker, slot: t.style.getPropertyValue('--speaker-color').trim(), flagged: t.classList.contains('speaker-turn-flagged'),
    flags: Array.from(t.querySelectorAll('.turn-flag')).map((f) => `${f.textContent}|${f.title}`),
    time: t.querySelector('.turn-time').textContent, label: t.querySelector('.turn-time').getAttribute('aria-label'),
    edit: t.querySelector('.turn-edit').getAttribute('aria-label'), name: t.querySelector('.turn-speaker')?.textContent ?? null })));
  assert.deepEqual(turns.map((t) => [t.speaker, t.slot]), [['Speaker 2', 'var(--speaker-0)'], ['You', 'var(--speaker-1)'], [HOSTILE, 'var(--speaker-2)'],
    ['Speaker 4', 'var(--speaker-3)'], ['Speaker 5', 'var(--speaker-0)'], ['', 'var(--speaker-0)']]);
  assert.deepEqual(turns.map((t) => t.flags), [['✦ 0:02|Highlighted moment'], ['✦ 0:10|Highlighted moment', '✦ 0:12|Highlighted moment'], [], [], [], ['✦ 0:40|Highlighted moment']]);
  assert.deepEqual(turns.map((t) => t.flagged), [true, true, false, false, false, true]);
  assert.deepEqual([turns[0].time, turns[0].label, turns[0].edit], ['0:05', 'Play from 0:05', 'Edit text at 0:05']);
  assert.equal(turns[2].name, HOSTILE);
  assert.equal(turns[5].name, null);
  assert.equal((await turnTexts(ui))[1], HOSTILE);
  assert.equal(await ui.evaluate(() => window.__pwned), undefined);
  // highlight chips play only with a mixed track; a failed playback says so
  assert.deepEqual(await ui.evaluate(() => Array.from(document.querySelectorAll('#highlights-list .highlight-chip')).map((c) => [c.tagName, c.textContent, c.getAttribute('aria-label')])),
    [['BUTTON', '✦ 0:10', 'Play highlight at 0:10'], ['BUTTON', '✦ 0:02', 'Play highlight at 0:02'], ['BUTTON', '✦ 0:40', 'Play highlight at 0:40'], ['BUTTON', '✦ 0:12', 'Play highlight at 0:12']]);
  await ui.click('#transcript-body .speaker-turn[data-segment-index="3"] .turn-time');
  assert.match(await toastSoon(ui), /^Could not play the recording: /);
  await ui.close();
});

test('find: exact, case-sensitive, non-overlapping matches; counting, stepping with wrap-around, Enter, Escape and Ctrl+F', async () => {
  const list = [seg(0, 'aaaa budget'), seg(5, 'Budget and budget'), seg(10, 'nothing here'), seg(15, 'last budget <b>')];
  const ui = await openWith(list);
  const count = () => ui.text('#transcript-search-count');
  const current = () => ui.evaluate(() => [document.querySelector('.speaker-turn-match')?.dataset.segmentIndex ?? null,
    document.querySelectorAll('#transcript-body mark').length, document.querySelector('#transcript-body mark.current')?.textContent ?? null]);
  assert.equal(await ui.evaluate(() => document.getElementById('toggle-transcript-search-button').title), 'Ctrl+F');
  // Ctrl+F outside the meetings page does nothing
  await ui.click('#nav-home');
  await ui.page.keyboard.press('Control+f');
  assert.equal(await ui.visible('#transcript-search'), false);
  await ui.click('#nav-meetings');
  await ui.page.keyboard.press('Control+f');
  assert.equal(await ui.visible('#transcript-search'), true);
  assert.equal(await ui.evaluate(() => document.activeElement.id), 'transcript-search-input');
  assert.equal(await ui.text('#transcript-search-label'), 'Close find');
  assert.equal(await ui.evaluate(() => document.getElementById('toggle-transcript-search-button').getAttribute('aria-expanded')), 'true');
  assert.equal(await count(), '0 matches');
  assert.equal(await ui.evaluate(() => ['previous-transcript-match', 'next-transcript-match', 'replace-transcript-match', 'replace-all-transcript-matches']
    .every((id) => document.getElementById(id).disabled)), true);

  await ui.page.keyboard.type('aa');
  assert.equal(await count(), '1 of 2');
  assert.deepEqual(await current(), ['0', 2, 'aa']);
  await ui.page.fill('#transcript-search-input', 'budget');
  assert.equal(await count(), '1 of 3');
  await ui.click('#next-transcript-match');
  assert.equal(await count(), '2 of 3');
  assert.deepEqual(await current(), ['1', 3, 'budget']);
  await ui.page.focus('#transcript-search-input');
  await ui.page.keyboard.press('Enter');
  assert.equal(await count(), '3 of 3');
  assert.deepEqual((await current())[0], '3');
  await ui.page.focus('#transcript-replace-input');
  await ui.page.keyboard.press('Enter');
  assert.equal(await count(), '1 of 3', 'next wraps to the first');
  await ui.click('#previous-transcript-match');
  assert.equal(await count(), '3 of 3', 'previous wraps to the last');
  await ui.page.fill('#transcript-search-input', 'Budget');
  assert.equal(await count(), '1 of 1');
  await ui.page.fill('#transcript-search-input', '<b>');
  assert.equal(await count(), '1 of 1');
  assert.equal((await turnTexts(ui))[3], 'last budget <b>');
  await ui.page.fill('#transcript-search-input', 'budget');
  assert.deepEqual(await screenshots(ui, 'transcript-find-bar'), []);
  await ui.page.focus('#transcript-search-input');
  await ui.page.keyboard.press('Escape');
  assert.equal(await ui.visible('#transcript-search'), false);
  assert.equal(await ui.evaluate(() => document.activeElement.id), 'toggle-transcript-search-button');
  assert.equal(await ui.evaluate(() => document.querySelectorAll('#transcript-body mark').length), 0);
  assert.equal(await ui.text('#transcript-search-label'), 'Find & replace');
  // the toggle brings the query back; Escape elsewhere closes it; another meeting starts empty
  await ui.click('#toggle-transcript-search-button');
  assert.equal(await count(), '1 of 3');
  await ui.evaluate(() => document.activeElement.blur());
  await ui.page.keyboard.press('Escape');
  assert.equal(await ui.visible('#transcript-search'), false);
  await ui.click('#toggle-transcript-search-button');
  await ui.click(`.meeting-item[data-meeting-id="${ids.imported}"]`);
  await until(ui, (id) => document.querySelector(`.meeting-item.active[data-meeting-id="${id}"]`), ids.imported);
  assert.equal(await ui.visible('#transcript-search'), false);
  assert.equal(await ui.evaluate(() => document.getElementById('transcript-search-input').value), '');
  await ui.close();
});

test('without timed segments find is unavailable and Ctrl+F does nothing', async () => {
  const ui = await openPage({ answers: { list_meetings: { value: library() }, get_meeting_transcript_segments: { value: [] } } });
  await ui.click('#nav-meetings');
  await ui.click(`.meeting-item[data-meeting-id="${ids.pruned}"]`);
  await until(ui, () => document.querySelector('#transcript-body .transcript-paragraph'));
  assert.deepEqual(await ui.evaluate(() => [document.getElementById('toggle-transcript-search-button').disabled,
    document.getElementById('toggle-transcript-search-button').title]), [true, 'Available once the transcript has timed segments.']);
  await ui.page.keyboard.press('Control+f');
  assert.equal(await ui.visible('#transcript-search'), false);
  await ui.close();
});

test('Replace sends the match\'s segment with its shown text; a failure leaves the transcript as it was', async () => {
  const list = [seg(0, 'The budget is set.', 'You'), seg(4.5, 'A budget and a budget.', 'Speaker 1')];
  const after = [list[0], { ...list[1], text: 'A plan and a budget.' }];
  const ui = await openWith(list, { answers: { update_transcript_segment: [{ error: 'Failed to update transcript: database is locked' }, { value: after }] } });
  await ui.click('#toggle-transcript-search-button');
  await ui.page.fill('#transcript-search-input', 'budget');
  await ui.page.fill('#transcript-replace-input', 'plan');
  await ui.click('#next-transcript-match');
  await ui.click('#replace-transcript-match');
  assert.equal(await toastSoon(ui), 'Could not update transcript: Failed to update transcript: database is locked');
  assert.deepEqual(await turnTexts(ui), list.map((s) => s.text));
  assert.equal(await ui.text('#transcript-search-count'), '2 of 3');
  await ui.click('#replace-transcript-match');
  assert.equal(await toastSoon(ui, 'info'), 'Transcript match replaced.');
  const sent = (await ui.calls('update_transcript_segment')).map((c) => c.args);
  const expected = { meetingId: MID, startSeconds: 4.5, originalText: 'A budget and a budget.', newText: 'A plan and a budget.' };
  assert.deepEqual(sent, [expected, expected]);
  await until(ui, () => document.querySelector('#transcript-body .speaker-turn[data-segment-index="1"] .turn-text').textContent === 'A plan and a budget.');
  assert.equal(await ui.text('#transcript-search-count'), '2 of 2', 'the index stays where it was');
  // the library's search follows the new text
  await ui.page.fill('#meeting-search', 'a plan and');
  assert.deepEqual(await ui.evaluate(() => Array.from(document.querySelectorAll('.meeting-item')).map((e) => e.dataset.meetingId)), [MID]);
  await ui.close();
});

test('Replace all reports how many matches the backend replaced, not how many the page showed', async () => {
  const list = [seg(0, 'budget one budget'), seg(5, 'budget two'), seg(10, 'three')];
  // the second segment was changed elsewhere: the backend no longer found the word there
  const answer = [{ ...list[0], text: 'plan one plan' }, { ...list[1], text: 'forecast two' }, list[2]];
  const ui = await openWith(list, { answers: { replace_all_transcript_text: [{ error: 'No matches found' }, { value: answer }, { value: [{ ...answer[0], text: 'plan one plan' }, answer[1], { ...list[2], text: 'three' }] }] } });
  await ui.click('#toggle-transcript-search-button');
  await ui.page.fill('#transcript-search-input', 'budget');
  await ui.page.fill('#transcript-replace-input', 'plan');
  await ui.click('#replace-all-transcript-matches');
  assert.equal(await toastSoon(ui), 'Could not update transcript: No matches found');
  assert.deepEqual(await turnTexts(ui), list.map((s) => s.text));
  await ui.click('#replace-all-transcript-matches');
  assert.equal(await toastSoon(ui, 'info'), 'Replaced 2 transcript matches.');
  assert.deepEqual(await turnTexts(ui), ['plan one plan', 'forecast two', 'three']);
  assert.equal(await ui.text('#transcript-search-count'), '0 matches');
  assert.deepEqual((await ui.calls('replace_all_transcript_text')).map((c) => c.args),
    [{ meetingId: MID, search: 'budget', replacement: 'plan' }, { meetingId: MID, search: 'budget', replacement: 'plan' }]);
  await ui.close();
});

test('Replace all of a single match says "match"; an empty replacement removes the text', async () => {
  const list = [seg(0, 'keep um this'), seg(5, 'other')];
  const ui = await openWith(list, { answers: { replace_all_transcript_text: { value: [{ ...list[0], text: 'keep  this' }, list[1]] } } });
  await ui.click('#toggle-transcript-search-button');
  await ui.page.fill('#transcript-search-input', 'um');
  await ui.click('#replace-all-transcript-matches');
  assert.equal(await toastSoon(ui, 'info'), 'Replaced 1 transcript match.');
  assert.deepEqual((await ui.calls('replace_all_transcript_text'))[0].args, { meetingId: MID, search: 'um', replacement: '' });
  await ui.close();
});

test('editing a turn: speaker-only and cleared speakers, empty text refused, unchanged closes, Escape discards, failures keep the editor', async () => {
  const list = [seg(0, 'Hello there.', 'You'), seg(4, 'Second line.', 'Speaker 1'), seg(8, 'Third line.', HOSTILE)];
  const answered = (i, patch) => list.map((s, j) => (j === i ? { ...s, ...patch } : s));
  const ui = await openWith(list, { answers: { update_transcript_segment: [
    { value: answered(1, { speaker: 'Alex' }) },
    { error: 'Speaker names must be one line and at most 100 characters' },
    { value: answered(1, { speaker: null }) },
    { value: answered(0, { text: 'Hello again.' }) },
  ] } });
  const editor = (i) => `#transcript-body .speaker-turn[data-segment-index="${i}"]`;
  await ui.click(`${editor(2)} .turn-edit`);
  assert.equal(await ui.evaluate((s) => document.querySelector(`${s} .segment-speaker-input`).value, editor(2)), HOSTILE);
  assert.deepEqual(await ui.evaluate(() => [document.activeElement.className, document.activeElement.selectionStart]), ['segment-text-input', 'Third line.'.length]);
  assert.deepEqual(await screenshots(ui, 'transcript-segment-editor'), []);
  assert.equal(await ui.text(`${editor(2)} .segment-editor-hint`), 'Ctrl + Enter to save'); // no Mac key on Linux
  // unchanged: closes without a command
  await ui.click(`${editor(2)} [data-action="save-edit"]`);
  assert.equal(await ui.evaluate((s) => document.querySelector(`${s} .segment-editor`), editor(2)), null);

  await ui.click(`${editor(1)} .turn-edit`);
  await ui.page.fill(`${editor(1)} .segment-speaker-input`, '  Alex ');
  await ui.click(`${editor(1)} [data-action="save-edit"]`);
  assert.equal(await toastSoon(ui, 'info'), 'Transcript updated. Review your saved notes if needed.');
  await until(ui, (s) => document.querySelector(`${s} .turn-speaker`)?.textContent === 'Alex', editor(1));

  await ui.click(`${editor(1)} .turn-edit`);
  await ui.page.fill(`${editor(1)} .segment-speaker-input`, '');
  await ui.page.focus(`${editor(1)} .segment-text-input`);
  await ui.page.keyboard.press('Control+Enter');
  assert.equal(await toastSoon(ui), 'Could not update transcript: Speaker names must be one line and at most 100 characters');
  assert.equal(await ui.evaluate((s) => document.querySelector(`${s} .segment-text-input`).disabled, editor(1)), false);
  await ui.click(`${editor(1)} [data-action="save-edit"]`);
  await until(ui, (s) => !document.querySelector(`${s} .turn-speaker`), editor(1));

  await ui.click(`${editor(0)} .turn-edit`);
  await ui.page.fill(`${editor(0)} .segment-text-input`, '   ');
  await ui.click(`${editor(0)} [data-action="save-edit"]`);
  assert.equal(await toastSoon(ui), 'A transcript segment cannot be empty.');
  assert.notEqual(await ui.evaluate((s) => document.querySelector(`${s} .segment-editor`), editor(0)), null);
  await ui.page.focus(`${editor(0)} .segment-text-input`);
  await ui.page.keyboard.press('Escape');
  assert.equal(await ui.evaluate(() => document.querySelector('.segment-editor')), null);
  assert.deepEqual(await turnTexts(ui), ['Hello there.', 'Second line.', 'Third line.']);

  await ui.click(`${editor(0)} .turn-edit`);
  await ui.page.fill(`${editor(0)} .segment-text-input`, '  Hello again.  ');
  await ui.page.keyboard.press('Control+Enter');
  await until(ui, () => document.querySelector('#transcript-body .turn-text').textContent === 'Hello again.');

  assert.deepEqual((await ui.calls('update_transcript_segment')).map((c) => c.args), [
    { meetingId: MID, startSeconds: 4, originalText: 'Second line.', newText: 'Second line.', speaker: 'Alex' },
    { meetingId: MID, startSeconds: 4, originalText: 'Second line.', newText: 'Second line.', speaker: '' },
    { meetingId: MID, startSeconds: 4, originalText: 'Second line.', newText: 'Second line.', speaker: '' },
    { meetingId: MID, startSeconds: 0, originalText: 'Hello there.', newText: 'Hello again.' },
  ]);
  await ui.close();
});

test('the roster: speakers with parts, stored open state, rename, merge asked first, You is no merge, failures restore the name', async () => {
  const list = [seg(0, 'a', 'Speaker 1', 2), seg(2, 'b', 'You', 12), seg(12, 'c', 'Speaker 2', 30), seg(30, 'd', 'Speaker 1', 33), seg(33, 'e', HOSTILE)];
  const renamed = (segs, from, to) => segs.map((s) => (s.speaker === from || s.speaker === to ? { ...s, speaker: to } : s));
  const first = renamed(list, 'Speaker 1', 'Alex');
  const ui = await openWith(list, { answers: { rename_speaker: [
    { value: first },
    { value: renamed(first, 'Speaker 2', 'Alex') },
    { error: 'You is reserved for the microphone speaker' },
  ] } });
  assert.equal(await ui.text('#speaker-roster-count'), '4 speakers');
  assert.equal(await ui.visible('#speaker-roster-body'), false);
  await ui.click('#speaker-roster-toggle');
  assert.equal(await ui.storage('quorvane-speaker-roster-open'), 'open');
  assert.equal(await ui.evaluate(() => document.getElementById('speaker-roster-toggle').getAttribute('aria-expanded')), 'true');
  const rows = () => ui.evaluate(() => Array.from(document.querySelectorAll('#speaker-roster-list .roster-row')).map((r) => [
    r.querySelector('.roster-name-input')?.value ?? r.querySelector('.roster-name').textContent, r.querySelector('.roster-parts').textContent,
    r.querySelector('.roster-sample').getAttribute('aria-label'), r.style.getPropertyValue('--speaker-color').trim()]));
  assert.deepEqual(await rows(), [['Speaker 1', '2 parts', 'Listen to Speaker 1', 'var(--speaker-0)'], ['You', '1 part', 'Listen to You', 'var(--speaker-1)'],
    ['Speaker 2', '1 part', 'Listen to Speaker 2', 'var(--speaker-2)'], [HOSTILE, '1 part', `Listen to ${HOSTILE}`, 'var(--speaker-3)']]);
  assert.deepEqual(await screenshots(ui, 'transcript-speaker-roster'), []);
  const name = (i) => `#speaker-roster-list .roster-row:nth-child(${i}) .roster-name-input`;

  await ui.page.fill(name(1), ' Alex ');
  await ui.page.keyboard.press('Enter');
  assert.equal(await toastSoon(ui, 'info'), 'Speaker 1 renamed to Alex.');
  await until(ui, () => document.querySelector('#transcript-body .turn-speaker').textContent === 'Alex');
  // An emptied name restores the old one silently, as the meeting title does.
  await ui.page.fill(name(1), '   ');
  await ui.page.keyboard.press('Enter');
  await ui.settle();
  assert.equal(await ui.evaluate((s) => document.querySelector(s).value, name(1)), 'Alex');
  assert.equal((await ui.toast()).error, '');
  assert.equal((await ui.calls('rename_speaker')).length, 1);

  // Speaker 2 -> Alex is a merge: declined first, then accepted
  await ui.page.fill(name(3), 'Alex');
  await ui.page.keyboard.press('Enter');
  await until(ui, () => document.getElementById('confirm-dialog').open);
  assert.deepEqual(await ui.evaluate(() => ['confirm-dialog-title', 'confirm-dialog-body', 'confirm-dialog-accept'].map((id) => document.getElementById(id).textContent)),
    ['Merge these speakers?', 'Every line from Speaker 2 will be relabeled Alex, making them one speaker. This cannot be split apart afterwards.', 'Merge speakers']);
  assert.deepEqual(await ui.screenshots('transcript-merge-dialog'), []);
  await ui.click('#confirm-dialog-cancel');
  await until(ui, (s) => document.querySelector(s).value === 'Speaker 2', name(3));
  await ui.page.fill(name(3), 'Alex');
  await ui.page.keyboard.press('Enter');
  await until(ui, () => document.getElementById('confirm-dialog').open);
  await ui.click('#confirm-dialog-accept');
  assert.equal(await toastSoon(ui, 'info'), 'Speaker 2 and Alex are now one speaker.');
  await until(ui, () => document.getElementById('speaker-roster-count').textContent === '3 speakers');

  await ui.page.fill(name(3), 'You');
  await ui.page.keyboard.press('Enter');
  assert.equal(await toastSoon(ui), 'Could not rename speaker: You is reserved for the microphone speaker');
  assert.deepEqual(await ui.evaluate((s) => [document.querySelector(s).value, document.querySelector(s).disabled], name(3)), [HOSTILE, false]);
  assert.deepEqual((await ui.calls('rename_speaker')).map((c) => c.args), [
    { meetingId: MID, currentName: 'Speaker 1', newName: 'Alex', merge: false },
    { meetingId: MID, currentName: 'Speaker 2', newName: 'Alex', merge: true },
    { meetingId: MID, currentName: HOSTILE, newName: 'You', merge: false },
  ]);
  await ui.click('#speaker-roster-toggle');
  assert.equal(await ui.storage('quorvane-speaker-roster-open'), 'collapsed');
  assert.equal(await ui.visible('#speaker-roster-body'), false);
  await ui.close();
});

test('the merge is offered exactly where the library refuses the name as taken (its own answers)', async () => {
  const { segments: list, cases } = backendAnswer('rename_speaker');
  const TAKEN = 'That name is already used by another speaker';
  assert.ok(cases.some((c) => c.answer.error === TAKEN) && cases.some((c) => !('error' in c.answer)));
  for (const { from, to, answer } of cases) {
    const ui = await openWith(list, { storage: { 'quorvane-speaker-roster-open': 'open' }, answers: { rename_speaker: answer } });
    const input = `#speaker-roster-list .roster-name-input[data-name="${from}"]`;
    await ui.page.fill(input, to);
    await ui.page.keyboard.press('Enter');
    await until(ui, () => document.getElementById('confirm-dialog').open || window.__qv.calls.some((c) => c.command === 'rename_speaker'));
    const offered = await ui.evaluate(() => document.getElementById('confirm-dialog').open);
    assert.equal(offered, answer.error === TAKEN, `${from} -> ${to}: ${JSON.stringify(answer)}`);
    if (offered) {
      await ui.click('#confirm-dialog-cancel');
      await until(ui, (s) => document.querySelector(s)?.value === 'Speaker 2', input);
    }
    await ui.close();
  }
});

test('right-to-left user text reads right to left: titles, turns, speaker names and notes take their own direction', async () => {
  const RTL = 'اجتماع الميزانية؟';
  const list = [seg(0, 'هل أرسلت الأرقام؟', 'سارة'), seg(4, 'Yes, on Friday.', 'You')];
  const ui = await openWith(list, { overrides: { title: RTL, local_notes: { summary_prompt: `- ${RTL}\n\nEnglish line.` } } });
  const directions = () => ui.evaluate(() => {
    const dir = (el) => (el ? (el.matches(':dir(rtl)') ? 'rtl' : 'ltr') : 'missing');
    return {
      list: dir(document.querySelector('.meeting-item.active .meeting-item-title')),
      stage: dir(document.getElementById('meeting-title')),
      recent: dir(Array.from(document.querySelectorAll('.recent-title')).find((e) => e.textContent.startsWith('اجتماع'))),
      turns: Array.from(document.querySelectorAll('#transcript-body .turn-text')).map(dir),
      speaker: dir(document.querySelector('#transcript-body .turn-speaker')),
    };
  });
  assert.deepEqual(await directions(), { list: 'rtl', stage: 'rtl', recent: 'rtl', turns: ['rtl', 'ltr'], speaker: 'rtl' });
  await ui.click('#meeting-tabs [data-tab="summary"]');
  assert.deepEqual(await ui.evaluate(() => Array.from(document.querySelectorAll('#notes-view ul, #notes-view p'))
    .map((el) => [el.tagName, el.matches(':dir(rtl)')])), [['UL', true], ['P', false]]);
  await ui.close();
});

test('voice samples: a pruned meeting reports the storage setting; a track that cannot play reports the failure', async () => {
  const list = [seg(0, 'a', 'You', 3), seg(3, 'b', 'Speaker 1', 20)];
  const ui = await openWith(list, { overrides: { microphone_path: '', system_audio_path: '', mixed_audio_path: null, status: 'ready' },
    storage: { 'quorvane-speaker-roster-open': 'open' } });
  await ui.click('#speaker-roster-list .roster-row:nth-child(1) .roster-sample');
  assert.equal(await toastSoon(ui, 'info'), 'The audio for this meeting was removed by your storage setting.');
  await ui.close();

  const second = await openWith(list, { storage: { 'quorvane-speaker-roster-open': 'open' } });
  await second.click('#speaker-roster-list .roster-row:nth-child(2) .roster-sample');
  assert.match(await toastSoon(second), /^Could not play this voice sample: /);
  assert.equal(await second.evaluate(() => document.querySelector('#speaker-roster-list .roster-row:nth-child(2) .roster-sample').getAttribute('aria-label')), 'Listen to Speaker 1');
  await second.close();
});

const drawnTurns = (ui) => ui.evaluate(() => Array.from(document.getElementById('transcript-body').children)
  .map((e) => (e.classList.contains('transcript-live-segment') ? 'live' : Number(e.dataset.segmentIndex))));
const inOrder = (n) => Array.from({ length: n }, (_, i) => i);

test('a three-hour transcript of 2,000 segments opens with its first turns, draws the rest between frames, and finds across all of them', async () => {
  const list = segments(2000);
  const ui = await openPage({ answers: { list_meetings: { value: library() }, get_meeting_transcript_segments: { value: list } } });
  await ui.click('#nav-meetings');
  await ui.click(`.meeting-item[data-meeting-id="${ids.long}"]`);
  await until(ui, () => document.querySelectorAll('#transcript-body .speaker-turn').length > 0);
  // The test clock stands still: no frame has come, so only the first turns are drawn.
  const first = (await drawnTurns(ui)).length;
  assert.ok(first >= 10 && first < 200, `${first} turns drawn at once`);
  assert.equal(await ui.text('#speaker-roster-count'), '4 speakers');
  // Find counts every segment and steps to the last turn, which is drawn for it.
  await ui.page.keyboard.press('Control+f');
  await ui.page.keyboard.type('budget');
  const expected = list.reduce((n, s) => n + s.text.split('budget').length - 1, 0);
  assert.equal(await ui.text('#transcript-search-count'), `1 of ${expected}`);
  await ui.click('#previous-transcript-match');
  assert.equal(await ui.text('#transcript-search-count'), `${expected} of ${expected}`);
  assert.equal(await ui.evaluate(() => document.querySelector('.speaker-turn-match').dataset.segmentIndex), '1999');
  assert.equal(await ui.evaluate(() => document.querySelector('.speaker-turn-match mark.current')?.textContent), 'budget');
  await ui.close();
});

test('turns drawn between frames: every turn once and in order, with the find marks, provisional segments after them, an edit applied meanwhile, and none of another meeting', async () => {
  const list = segments(300);
  const processing = library().map((m) => (m.id === ids.processing ? { ...m, transcript: joined(list) } : m));
  const ui = await openPage({ answers: { list_meetings: { value: processing }, get_meeting_transcript_segments: { value: list } } });
  await ui.click('#nav-meetings');
  await ui.click(`.meeting-item[data-meeting-id="${ids.processing}"]`);
  await until(ui, () => document.querySelectorAll('#transcript-body .speaker-turn').length > 0);
  const first = (await drawnTurns(ui)).length;
  assert.ok(first < 300, `${first} turns drawn at once`);
  // A provisional segment arrives before the later slices: it stays after every turn.
  await ui.emit('meeting-transcript-segment', { meetingId: ids.processing, segment: { start_seconds: 2000, end_seconds: 2004, text: 'provisional', speaker: 'Speaker 1' } });
  // The query typed meanwhile marks the turns drawn later too.
  await ui.click('#toggle-transcript-search-button');
  await ui.page.fill('#transcript-search-input', 'budget');
  await ui.clock.runFor(3000);
  assert.deepEqual(await drawnTurns(ui), [...inOrder(300), 'live']);
  const marked = list.reduce((n, s) => n + s.text.split('budget').length - 1, 0);
  assert.equal(await ui.evaluate(() => document.querySelectorAll('#transcript-body mark').length), marked);
  await ui.click('#close-transcript-search-button');

  // An edit saved while the later slices of the long meeting are still to come.
  const long = segments(2000);
  const edited = long.map((s, i) => (i === 1 ? { ...s, text: 'Corrected second line' } : s));
  await ui.answer('get_meeting_transcript_segments', { value: long });
  await ui.answer('update_transcript_segment', { value: edited });
  await ui.click(`.meeting-item[data-meeting-id="${ids.long}"]`);
  await until(ui, (id) => document.querySelector('.meeting-item.active')?.dataset.meetingId === id, ids.long);
  await ui.click('#transcript-body .speaker-turn[data-segment-index="1"] .turn-edit');
  await ui.page.fill('#transcript-body .segment-text-input', 'Corrected second line');
  await ui.click('#transcript-body .segment-editor [data-action=save-edit]');
  await until(ui, () => document.querySelector('#transcript-body .speaker-turn[data-segment-index="1"] .turn-text')?.textContent === 'Corrected second line');
  assert.equal(await ui.evaluate(() => document.querySelectorAll('#transcript-body .segment-editor').length), 0);
  // Another meeting is opened before the long one is drawn: only its own turns are drawn.
  await ui.answer('get_meeting_transcript_segments', { value: segments(24) });
  await ui.click(`.meeting-item[data-meeting-id="${MID}"]`);
  await until(ui, (id) => document.querySelector('.meeting-item.active')?.dataset.meetingId === id, MID);
  await ui.clock.runFor(3000);
  assert.deepEqual(await drawnTurns(ui), inOrder(24));
  // ...and the long one, opened again, is drawn whole with its edit.
  await ui.answer('get_meeting_transcript_segments', { value: edited });
  await ui.click(`.meeting-item[data-meeting-id="${ids.long}"]`);
  await until(ui, (id) => document.querySelector('.meeting-item.active')?.dataset.meetingId === id, ids.long);
  await ui.clock.runFor(5000);
  assert.deepEqual(await drawnTurns(ui), inOrder(2000));
  assert.deepEqual((await turnTexts(ui)).slice(0, 3), edited.slice(0, 3).map((s) => s.text));
  await ui.close();
});

test('a meeting whose transcript text is blank shows its empty state only, before and after the frames, whatever segments it has', async () => {
  const ui = await openPage({ answers: { list_meetings: { value: library() }, get_meeting_transcript_segments: { value: segments(120) } } });
  await ui.click('#nav-meetings');
  await ui.click(`.meeting-item[data-meeting-id="${ids.processing}"]`);
  await until(ui, () => document.querySelector('#transcript-body .transcript-empty'));
  await ui.clock.runFor(2000);
  assert.deepEqual(await ui.evaluate(() => Array.from(document.getElementById('transcript-body').children).map((e) => e.className)), ['transcript-empty']);
  await ui.close();
});

test('a meeting event redraws the stage without losing the scroll position, an open editor with its text, a half-typed speaker name or the focus', async () => {
  const list = segments(120);
  const answers = { list_meetings: { value: withSegments(list) }, get_meeting_transcript_segments: { value: list } };
  const ui = await openPage({ storage: { 'quorvane-speaker-roster-open': 'open' }, answers });
  await ui.click('#nav-meetings');
  await ui.click(`.meeting-item[data-meeting-id="${MID}"]`);
  await until(ui, () => document.querySelector('.meeting-item.active') && document.querySelector('#transcript-body .speaker-turn'));
  await ui.clock.runFor(2000);
  assert.equal((await drawnTurns(ui)).length, 120);
  // The event carries the meeting as stored after a change (an event of an unchanged meeting
  // draws nothing).
  const event = async (payload) => {
    const before = (await ui.calls('get_meeting_transcript_segments')).length;
    await ui.emit('meeting-state-changed', payload);
    await until(ui, (n) => window.__qv.calls.filter((c) => c.command === 'get_meeting_transcript_segments').length > n, before);
    await ui.settle();
  };
  await ui.click('#transcript-body .speaker-turn[data-segment-index="60"] .turn-edit');
  await ui.page.keyboard.type(' and more');
  // Where the edited turn is in the view, with the stage scrolled.
  const place = () => ui.evaluate(() => {
    const scroller = document.querySelector('.stage-area');
    const turn = document.querySelector('#transcript-body .speaker-turn[data-segment-index="60"]');
    return [scroller.scrollTop, Math.round(turn.getBoundingClientRect().top - scroller.getBoundingClientRect().top)];
  });
  await ui.evaluate(() => document.querySelector('#transcript-body .speaker-turn[data-segment-index="60"]').scrollIntoView({ block: 'center' }));
  const before = await place();
  assert.ok(before[0] > 0);
  // Segment 110 changed elsewhere: its turn is drawn anew, the edited one stays as it is.
  const changed = list.map((s, i) => (i === 110 ? { ...s, text: 'Changed elsewhere' } : s));
  const stored = withSegments(changed).find((m) => m.id === MID);
  await ui.answer('get_meeting_transcript_segments', { value: changed });
  await event(stored);
  assert.equal((await turnTexts(ui))[110], 'Changed elsewhere');
  assert.deepEqual(await ui.evaluate(() => [document.activeElement.classList.contains('segment-text-input'),
    document.activeElement.closest('.speaker-turn')?.dataset.segmentIndex, document.activeElement.value]), [true, '60', `${list[60].text} and more`]);
  assert.deepEqual(await place(), before);
  // A speaker name being typed in the roster keeps its text and the focus.
  await ui.page.fill('#speaker-roster-list .roster-name-input[data-name="Speaker 2"]', 'Dana');
  await event({ ...stored, title: 'Renamed elsewhere' });
  assert.deepEqual(await ui.evaluate(() => [document.activeElement.dataset.name, document.activeElement.value]), ['Speaker 2', 'Dana']);
  assert.equal(await ui.evaluate(() => document.querySelectorAll('#transcript-body .segment-editor').length), 1);
  // Escape still discards the editor (the transcript is drawn again).
  await ui.evaluate(() => document.querySelector('#transcript-body .segment-text-input').focus());
  await ui.page.keyboard.press('Escape');
  assert.equal(await ui.evaluate(() => document.querySelectorAll('#transcript-body .segment-editor').length), 0);
  assert.equal((await turnTexts(ui))[60], list[60].text);
  await ui.close();
});

// Serves every audio track as a 40-second silent WAV with byte ranges (as the program's media
// server does), in place of the shell's asset addresses, and records what the page plays.
function silentWav(seconds, rate = 8000) {
  const data = Buffer.alloc(seconds * rate * 2);
  const head = Buffer.alloc(44);
  head.write('RIFF', 0); head.writeUInt32LE(36 + data.length, 4); head.write('WAVEfmt ', 8);
  head.writeUInt32LE(16, 16); head.writeUInt16LE(1, 20); head.writeUInt16LE(1, 22); head.writeUInt32LE(rate, 24);
  head.writeUInt32LE(rate * 2, 28); head.writeUInt16LE(2, 32); head.writeUInt16LE(16, 34); head.write('data', 36); head.writeUInt32LE(data.length, 40);
  return Buffer.concat([head, data]);
}
async function serveTracks(ui) {
  const body = silentWav(40);
  await ui.page.route('http://quorvane.localhost/__media/**', (route) => {
    const range = /bytes=(\d+)-(\d*)/.exec(route.request().headers().range || '');
    if (!range) return route.fulfill({ status: 200, headers: { 'content-type': 'audio/wav', 'accept-ranges': 'bytes' }, body });
    const from = Number(range[1]);
    const to = range[2] ? Number(range[2]) : body.length - 1;
    return route.fulfill({ status: 206, headers: { 'content-type': 'audio/wav', 'accept-ranges': 'bytes',
      'content-range': `bytes ${from}-${to}/${body.length}` }, body: body.subarray(from, to + 1) });
  });
  await ui.evaluate(() => {
    const src = Object.getOwnPropertyDescriptor(HTMLMediaElement.prototype, 'src');
    Object.defineProperty(HTMLMediaElement.prototype, 'src', { ...src,
      set(value) { src.set.call(this, String(value).replace('asset://localhost/', 'http://quorvane.localhost/__media/')); } });
    const setAttribute = Element.prototype.setAttribute;
    Element.prototype.setAttribute = function setMediaAttribute(name, value) {
      const media = this instanceof HTMLMediaElement && name === 'src';
      return setAttribute.call(this, name, media ? String(value).replace('asset://localhost/', 'http://quorvane.localhost/__media/') : value);
    };
    window.__played = [];
    const play = HTMLMediaElement.prototype.play;
    HTMLMediaElement.prototype.play = function playRecorded() {
      window.__played.push([decodeURIComponent(this.src.split('/__media')[1] || this.src), this.currentTime]);
      return play.call(this);
    };
  });
}

test('voice samples play from just after the segment start, stop at its end or after 8 s, on a second click, and pause the stage player; the turn under the player is marked', async () => {
  const list = [seg(0, 'short turn', 'You', 3), seg(12, 'a long turn', 'Speaker 1', 32), seg(32, 'again', 'Speaker 1', 35)];
  const ui = await openPage({ storage: { 'quorvane-speaker-roster-open': 'open' }, answers: {
    list_meetings: { value: withSegments(list, { microphone_path: '' }) }, get_meeting_transcript_segments: { value: list } } });
  await serveTracks(ui);
  await ui.click('#nav-meetings');
  await ui.click(`.meeting-item[data-meeting-id="${MID}"]`);
  await until(ui, () => document.querySelectorAll('#speaker-roster-list .roster-sample').length === 2);
  const m = withSegments(list).find((x) => x.id === MID);
  const button = (i) => `#speaker-roster-list .roster-row:nth-child(${i}) .roster-sample`;
  const label = (i) => ui.evaluate((s) => document.querySelector(s).getAttribute('aria-label'), button(i));

  await ui.click(button(2));
  await until(ui, () => window.__played.length === 1);
  assert.deepEqual(await ui.evaluate(() => window.__played[0]), [m.system_audio_path, 12.05]);
  assert.equal(await label(2), 'Stop Speaker 1');
  assert.equal(await ui.hasClass(button(2), 'playing'), true);
  await ui.click(button(2));
  assert.equal(await label(2), 'Listen to Speaker 1');

  // "You" without its microphone track plays the mixed track and stops at its segment's end
  await ui.click(button(1));
  await until(ui, () => window.__played.length === 2);
  assert.deepEqual(await ui.evaluate(() => window.__played[1]), [m.mixed_audio_path, 0.05]);
  assert.equal(await label(1), 'Stop You');
  await ui.page.waitForFunction((s) => document.querySelector(s).getAttribute('aria-label') === 'Listen to You', button(1), { timeout: 15000 });

  // the stage player pauses when a sample starts
  await ui.click('#transcript-body .speaker-turn[data-segment-index="2"] .turn-time');
  await until(ui, () => !document.getElementById('meeting-audio').paused);
  assert.deepEqual(await ui.evaluate(() => window.__played[2]), [m.mixed_audio_path, 32]);
  await until(ui, () => document.querySelector('#transcript-body .is-playing')?.dataset.segmentIndex === '2');
  assert.equal(await ui.evaluate(() => document.querySelectorAll('#transcript-body .is-playing').length), 1);
  await ui.click(button(2));
  await until(ui, () => window.__played.length === 4);
  assert.equal(await ui.evaluate(() => document.getElementById('meeting-audio').paused), true);

  // The mark follows a seek as it starts: a media pipeline slow to finish it (no "seeked", no time
  // update reaching the page) still moves it.
  await ui.evaluate(() => {
    for (const name of ['seeked', 'timeupdate']) document.addEventListener(name, (e) => e.stopImmediatePropagation(), true);
    document.getElementById('meeting-audio').currentTime = 0;
  });
  await until(ui, () => !document.querySelector('#transcript-body .is-playing'));
  await ui.evaluate(() => { document.getElementById('meeting-audio').currentTime = 13; });
  await until(ui, () => document.querySelector('#transcript-body .is-playing')?.dataset.segmentIndex === '1');
  await ui.close();
});
