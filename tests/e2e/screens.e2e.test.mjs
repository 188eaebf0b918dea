// The page as the real window shows it (WebKitGTK, not the page tests' Chromium): the main screens
// in both themes at the largest and the smallest window, each photographed into
// build/e2e-tests/screenshots and checked for cut or overlapping text, controls a click cannot
// reach (covered at their centre, or under an overlay scrollbar), native controls left in the
// system theme's colours, sideways scrolling and a document larger than the window. Every click
// here is a real pointer click, so a covered control fails the test.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { after, before, describe, test } from 'node:test';

import { SIZES, installModels, skipReason, startApp, value, waitFor } from './harness.mjs';

const run = promisify(execFile);
const skip = skipReason() ?? (process.env.PULSE_SERVER ? null : 'no PULSE_SERVER (see scripts/services.sh)');
if (skip) {
  console.log(`skipped: ${skip}`);
  process.exit(77);
}

const LONG_NAMES = [
  'Risks, blockers and the decisions we still owe the steering group',
  'Follow-up e-mail to every participant with the open questions',
  'Glossary',
  'Budget figures per quarter and per team, with the changes since last time',
];

describe('the page in the real window', { concurrency: false }, () => {
  let app;
  let meeting;
  const execute = (script, args) => app.execute(script, args);
  const isOpen = (id) => execute('return document.getElementById(arguments[0]).open;', [id]);
  const shown = (id) => execute('const e = document.getElementById(arguments[0]); return !!e && !e.classList.contains("hidden");', [id]);
  const expectClean = (problems) => assert.deepEqual(problems, []);
  // Each test starts from a calm page even when the one before it failed half-way: no dialog open
  // (the first-run guide marked as seen) and no recording running.
  const calm = async () => {
    await execute(`localStorage.setItem('quorvane-setup-seen', 'true');
      for (const d of document.querySelectorAll('dialog[open]')) d.close();`);
    if ((await app.invoke('is_meeting_recording', {})).value === true) {
      await app.invoke('stop_meeting_recording', {});
      await waitFor('the recording to end', async () => (await app.invoke('is_meeting_recording', {})).value === false, 180000);
    }
  };

  before(async () => {
    // The speech model is on disk before the start, so the first-run guide opens at its
    // second step and a meeting can be imported and transcribed.
    app = await startApp({ prepare: installModels });
    await app.request('POST', `/session/${app.sessionId}/timeouts`, { script: 300000 });
    await waitFor('start-up', () => execute('return document.body.dataset.ready === "true";'), 60000);
  });
  after(async () => {
    await app?.stop();
  });

  test('the first-run guide at each step with its help open: everything fits or scrolls, its buttons stay reachable', async () => {
    assert.equal(await isOpen('onboarding-dialog'), true);
    await app.setWindowSize(...SIZES[0]);
    // Back to the first step through the guide's own step list.
    await app.click('#onboarding-steps [data-onboarding-step="0"]');
    await waitFor('the quality step', () => shown('onboarding-model'));
    const found = await app.screens('onboarding-quality');
    await app.click('#finish-onboarding-button');
    await waitFor('the audio step', () => shown('onboarding-setup'));
    await app.click('#audio-permission-help .help-part:nth-of-type(1) summary');
    found.push(...await app.screens('onboarding-audio-one-help-part'));
    await app.click('#audio-permission-help .help-part:nth-of-type(2) summary');
    found.push(...await app.screens('onboarding-audio-help'));
    await app.click('#finish-onboarding-button');
    await waitFor('the test step', () => shown('onboarding-test'));
    found.push(...await app.screens('onboarding-test'));
    expectClean(found);

    // Back at the audio step at the smallest window, with both help parts open, the guide's
    // own buttons are pressed with the pointer.
    await app.setWindowSize(...SIZES[1]);
    await app.click('#onboarding-back-button');
    await waitFor('the audio step', () => shown('onboarding-setup'));
    assert.equal(await execute('return document.querySelectorAll("#audio-permission-help details[open]").length;'), 2);
    await app.click('#onboarding-back-button');
    await waitFor('the quality step', () => shown('onboarding-model'));
    await app.click('#finish-onboarding-button');
    await waitFor('the audio step', () => shown('onboarding-setup'));
  });

  test('a toast raised while the guide is open is shown above it, in full', async () => {
    await app.setWindowSize(...SIZES[0]);
    // No sound-settings program exists on the test machine: opening one fails with a toast.
    await app.click('#open-microphone-settings-button');
    await waitFor('the failure toast', () => execute('return document.getElementById("toast").classList.contains("show");'), 10000);
    const where = await execute(`const t = document.getElementById('toast');
      const text = t.querySelector('p:not(:empty)').getBoundingClientRect();
      const x = text.left + Math.min(20, text.width / 2); const y = text.top + text.height / 2;
      const hit = document.elementFromPoint(x, y);
      return { seen: !!hit && t.contains(hit), inWindow: text.bottom <= innerHeight && text.top >= 0, host: t.parentElement.id };`);
    assert.deepEqual(where, { seen: true, inWindow: true, host: 'onboarding-dialog' });
    expectClean(await app.screens('onboarding-toast', { keepToast: true }));
    await app.click('#dismiss-toast');
    // Set up later, with the pointer: the guide closes.
    await app.click('#skip-onboarding-button');
    await waitFor('the guide to close', async () => !(await isOpen('onboarding-dialog')));
  });

  test('home and the recording console', async () => {
    await calm();
    await app.click('#nav-home');
    expectClean(await app.screens('home'));
    await app.click('#empty-start-button');
    await waitFor('the consent reminder', () => isOpen('recording-consent-dialog'));
    expectClean(await app.screens('consent'));
    await app.click('#recording-consent-accept');
    await waitFor('the recording console', async () => (await execute('return document.body.dataset.page;')) === 'recording', 30000);
    expectClean(await app.screens('recording'));
    // Elsewhere while recording, the sidebar shows the recording's card with its timer.
    await app.click('#nav-meetings');
    expectClean(await app.screens('meetings-while-recording'));
    await app.click('#sidebar-recording-button');
    await waitFor('the recording console', async () => (await execute('return document.body.dataset.page;')) === 'recording');
    await app.click('#stop-meeting-button');
    await waitFor('the stop to finish', async () => (await execute(
      'return document.getElementById("home-record-button-label").textContent;')) === 'Start recording', 180000, 200);
  });

  test('the settings panels', async () => {
    await calm();
    await app.click('#open-settings-button');
    const found = [];
    const panels = await execute(`return Array.from(document.querySelectorAll('.settings-nav-item'))
      .filter((b) => !b.classList.contains('hidden')).map((b) => b.dataset.settingsPanel);`);
    for (const panel of panels) {
      await app.click(`.settings-nav-item[data-settings-panel="${panel}"]`);
      found.push(...await app.screens(`settings-${panel}`));
    }
    expectClean(found);
  });

  test('a meeting with a long transcript and notes under long prompt names', async () => {
    await calm();
    const wav = join(app.environment.home, 'Quarterly review.wav');
    await run('espeak-ng', ['-s', '160', '-w', wav,
      'Good morning. This is the quarterly review of the budget. Please check the numbers before Friday.']);
    meeting = await value(app, 'import_audio_file', { path: wav });
    assert.equal(meeting.status, 'ready', meeting.processing_error ?? '');
    // A long transcript: its first turn made long enough that the stage scrolls.
    const [first] = await value(app, 'get_meeting_transcript_segments', { id: meeting.id });
    await value(app, 'update_transcript_segment', {
      meetingId: meeting.id, startSeconds: first.start_seconds, originalText: first.text,
      newText: Array.from({ length: 60 }, (_, i) => `Point ${i + 1}: the budget line is checked against the forecast.`).join(' '),
    });
    const prompts = LONG_NAMES.map((name, i) => ({ id: `custom_${i}`, name, prompt: 'Write it up.' }));
    await value(app, 'update_settings', { updates: { meeting_custom_prompts: prompts } });
    for (const prompt of prompts) {
      await value(app, 'save_meeting_note', { id: meeting.id, actionId: prompt.id, text: `Notes for ${prompt.name}.` });
    }
    await value(app, 'save_meeting_summary', { id: meeting.id, text: 'The budget is on track.\n\n- Check the numbers before Friday.' });

    // The page reads the notes and prompts written behind its back when it loads.
    await app.request('POST', `/session/${app.sessionId}/refresh`, {});
    await waitFor('start-up', () => execute('return document.body.dataset.ready === "true";'), 60000);
    await app.click('#nav-meetings');
    await app.click(`#meeting-list .meeting-item[data-meeting-id="${meeting.id}"]`);
    await waitFor('the stage', () => shown('meeting-stage'));
    const found = [];
    for (const [w, h] of SIZES) {
      await app.setWindowSize(w, h);
      await waitFor('the stage to scroll', () => execute(`const s = document.querySelector(".stage-area");
        return s.scrollHeight > s.clientHeight && document.querySelectorAll('#transcript-body .speaker-turn').length > 0;`));
      // The stage's header buttons take a real click: the menu opens, the speed changes.
      await app.click('#meeting-more-button');
      await waitFor('the More menu', () => shown('meeting-more-menu'), 5000);
      await app.click('#meeting-more-button');
      await waitFor('the More menu to close', async () => !(await shown('meeting-more-menu')), 5000);
      const speed = await execute('return document.getElementById("playback-speed-button").textContent;');
      await app.click('#playback-speed-button');
      assert.notEqual(await execute('return document.getElementById("playback-speed-button").textContent;'), speed);
    }
    found.push(...await app.screens('meeting-transcript'));

    // Every notes tab is in view, the last one too; its Edit button takes a real click.
    for (const [w, h] of SIZES) {
      await app.setWindowSize(w, h);
      const last = `#meeting-tabs [data-tab="note:custom_${LONG_NAMES.length - 1}"]`;
      await app.click(last);
      const tabs = await execute(`const bar = document.getElementById('meeting-tabs').getBoundingClientRect();
        return Array.from(document.querySelectorAll('#meeting-tabs .meeting-tab')).map((t) => {
          const r = t.getBoundingClientRect();
          return { tab: t.textContent.trim().slice(0, 20), inside: r.left >= bar.left - 1 && r.right <= bar.right + 1 };
        }).filter((t) => !t.inside);`);
      assert.deepEqual(tabs, []);
      await app.click('#meeting-tabs [data-tab="summary"]');
      await app.click('#edit-notes-button');
      await waitFor('the notes editor', () => shown('notes-editor'), 5000);
      found.push(...await app.screens(`meeting-notes-editor-${w}`, { sizes: [[w, h]] }));
      await app.click('#cancel-notes-button');
    }
    await app.click('#meeting-tabs [data-tab="summary"]');
    found.push(...await app.screens('meeting-notes'));
    expectClean(found);
  });

  test('the dialogs fit the window or scroll, with their buttons in reach', async () => {
    await calm();
    const found = [];
    const closeWith = async (selector, id) => {
      await app.click(selector);
      await waitFor(`${id} to close`, async () => !(await isOpen(id)), 5000);
    };
    // Each dialog: the clicks that open it, and the button that closes it.
    const dialogs = [
      ['export-dialog', ['#export-meeting-button'], '#close-export-dialog-button'],
      ['retranscribe-dialog', ['#meeting-more-button', '#retranscribe-meeting-button'], '#cancel-retranscribe-button'],
      ['action-settings-dialog', ['#meeting-more-button', '#edit-prompts-button'], '#cancel-action-settings-button'],
      ['confirm-dialog', ['#meeting-more-button', '#delete-meeting-button'], '#confirm-dialog-cancel'],
      ['model-info-dialog', ['#open-settings-button', '.settings-nav-item[data-settings-panel="transcription"]',
        '#settings-model-info-button'], '#model-info-close-button'],
    ];
    for (const [id, opening, closing] of dialogs) {
      for (const selector of opening) await app.click(selector);
      await waitFor(id, () => isOpen(id));
      found.push(...await app.screens(id));
      await closeWith(closing, id);
    }

    await app.click('.settings-nav-item[data-settings-panel="recording"]');
    await app.click('#settings-audio-permissions-button');
    await waitFor('the audio access help', () => isOpen('audio-permissions-dialog'));
    for (const part of [1, 2]) {
      const closed = await execute('return !document.querySelector(`#audio-permissions-dialog .help-part:nth-of-type(${arguments[0]})`).open;', [part]);
      if (closed) await app.click(`#audio-permissions-dialog .help-part:nth-of-type(${part}) summary`);
    }
    found.push(...await app.screens('audio-permissions-dialog'));
    await app.setWindowSize(...SIZES[1]);
    await closeWith('#audio-permissions-done-button', 'audio-permissions-dialog');
    expectClean(found);
  });

  test('a library of 3,000 meetings: the list shows its first rows as any list does, scrolls to the end, and a row drawn there takes a real click', async () => {
    await calm();
    // Older than the imported meeting, a few a day, some titles long enough to wrap, some with
    // notes; the library is read again when the page reloads.
    const library = join(app.environment.data, 'quorvane', 'meetings.sqlite3');
    await run('sqlite3', [library, `WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)
      INSERT INTO meetings (id, title, status, started_at, duration_seconds, microphone_path, system_audio_path, transcript,
        local_notes, created_at)
      SELECT printf('many-%04d', i),
        CASE WHEN i % 7 = 0 THEN 'Planning review ' || i || ' with finance, design and the regional sales leads'
             ELSE 'Meeting ' || i END,
        CASE WHEN i % 11 = 0 THEN 'recorded' ELSE 'ready' END,
        strftime('%Y-%m-%dT%H:%M:%S+00:00', '2026-01-01', printf('-%d hours', i * 5)), 60.0 * (i % 90), '', '', 'Notes ' || i,
        CASE WHEN i % 5 = 0 THEN '{"summary":"Checked."}' ELSE '{}' END, '2026-01-01T00:00:00+00:00' FROM n`]);
    await app.request('POST', `/session/${app.sessionId}/refresh`, {});
    await waitFor('start-up', () => execute('return document.body.dataset.ready === "true";'), 60000);
    await execute(`localStorage.setItem('quorvane-setup-seen', 'true');
      for (const d of document.querySelectorAll('dialog[open]')) d.close();`);
    await app.click('#nav-meetings');
    // (the meetings of the tests before this one come first: they are newer)
    await waitFor('the library', async () => Number(await execute('return document.getElementById("meetings-list-count").textContent;')) > 3000, 60000);
    const total = Number(await execute('return document.getElementById("meetings-list-count").textContent;'));
    const drawn = () => execute(`return Array.from(document.querySelectorAll('#meeting-list .meeting-row')).map((r) => ({
      at: Number(r.getAttribute('aria-posinset')), of: Number(r.getAttribute('aria-setsize')),
      id: r.querySelector('.meeting-item').dataset.meetingId }));`);
    const first = await drawn();
    assert.ok(first.length > 5 && first.length < 200, `${first.length} rows drawn`);
    assert.deepEqual(first.map((r) => [r.at, r.of]), first.map((_, i) => [i + 1, total]));
    assert.ok(first.some((r) => r.id === 'many-0001'));
    const found = await app.screens('meetings-large-library');

    for (const [w, h] of SIZES) {
      await app.setWindowSize(w, h);
      await execute('const l = document.getElementById("meeting-list"); l.scrollTop = l.scrollHeight;');
      await waitFor('the last rows', () => execute('return !!document.querySelector(`#meeting-list .meeting-row[aria-posinset="${arguments[0]}"]`);', [total]), 10000);
      // what is drawn fills the list's box to its bottom, and the last row ends there
      const end = await execute(`const l = document.getElementById('meeting-list');
        const last = l.querySelector(\`.meeting-row[aria-posinset="\${arguments[0]}"]\`);
        return { id: last.querySelector('.meeting-item').dataset.meetingId,
          belowListBottom: Math.round(last.getBoundingClientRect().bottom - l.getBoundingClientRect().bottom),
          leftToScroll: Math.round(l.scrollHeight - l.clientHeight - l.scrollTop) };`, [total]);
      assert.deepEqual(end, { id: 'many-3000', belowListBottom: 0, leftToScroll: 0 });
      const target = w === SIZES[0][0] ? 'many-2999' : 'many-2998';
      await app.click(`#meeting-list .meeting-item[data-meeting-id="${target}"]`);
      await waitFor('the meeting on the stage', async () => (await execute('return document.getElementById("meeting-title").value;')) === `Meeting ${target.slice(5) * 1}`);
      assert.equal(await execute('return document.querySelector("#meeting-list .meeting-item.active").dataset.meetingId;'), target);
    }
    found.push(...await app.screens('meetings-large-library-end'));
    expectClean(found);
  });
});

// The build users get: no download source and no model yet. The first-run guide, home, the
// Transcription settings and a meeting whose transcription found no model, as the real window
// shows them.
describe('the page without a model, in a build that cannot download one', { concurrency: false }, () => {
  let app;
  const execute = (script, args) => app.execute(script, args);
  const shown = (id) => execute('const e = document.getElementById(arguments[0]); return !!e && e.checkVisibility();', [id]);
  const expectClean = (problems) => assert.deepEqual(problems, []);

  before(async () => {
    app = await startApp();
    await app.request('POST', `/session/${app.sessionId}/timeouts`, { script: 300000 });
    await waitFor('start-up', () => execute('return document.body.dataset.ready === "true";'), 60000);
  });
  after(async () => {
    await app?.stop();
  });

  test('the first-run guide at each step, home and Settings → Transcription offer placing a model, no download', async () => {
    await waitFor('the guide', () => execute('return document.getElementById("onboarding-dialog").open;'));
    await app.setWindowSize(...SIZES[0]);
    await waitFor('the placement help', () => shown('onboarding-model-placement'));
    assert.equal(await shown('onboarding-download-model-button'), false);
    const found = await app.screens('no-model-onboarding-quality');
    await app.click('#finish-onboarding-button');
    await waitFor('the audio step', () => shown('onboarding-setup'));
    found.push(...await app.screens('no-model-onboarding-audio'));
    await app.click('#finish-onboarding-button');
    await waitFor('the test step', () => shown('onboarding-test'));
    found.push(...await app.screens('no-model-onboarding-test'));
    await app.click('#skip-onboarding-button');

    await app.click('#nav-home');
    await waitFor('the placement help on home', () => shown('home-model-placement'));
    found.push(...await app.screens('no-model-home'));
    await app.click('#open-settings-button');
    await app.click('.settings-nav-item[data-settings-panel="transcription"]');
    await waitFor('the placement help in the settings', () => shown('settings-model-placement'));
    assert.equal(await execute('return document.querySelectorAll("#settings-model-options button").length;'), 0);
    found.push(...await app.screens('no-model-settings-transcription'));
    // "Check again" takes a real click and answers that nothing is there yet.
    await app.click('#settings-model-placement button[data-placement="check"]');
    await waitFor('the answer', async () => (await execute('return document.getElementById("toast-message").textContent;')).startsWith('No model folder in '));
    expectClean(found);
  });

  test('a meeting whose transcription found no model: the banner names the real place', async () => {
    const wav = join(app.environment.home, 'No model.wav');
    await run('espeak-ng', ['-w', wav, 'A short meeting without a speech model.']);
    const answer = await app.invoke('import_audio_file', { path: wav });
    const meeting = (await value(app, 'list_meetings', {})).find((m) => m.status === 'recorded');
    assert.ok(meeting, JSON.stringify(answer));
    assert.match(meeting.processing_error ?? '', /Settings → Transcription/);
    await app.request('POST', `/session/${app.sessionId}/refresh`, {});
    await waitFor('start-up', () => execute('return document.body.dataset.ready === "true";'), 60000);
    await execute('for (const d of document.querySelectorAll("dialog[open]")) d.close();');
    await app.click('#nav-meetings');
    await app.click(`#meeting-list .meeting-item[data-meeting-id="${meeting.id}"]`);
    await waitFor('the recovery banner', () => shown('recovery-banner'));
    assert.equal(await execute('return document.getElementById("recovery-retry-button").disabled;'), true);
    expectClean(await app.screens('no-model-meeting'));
  });
});
