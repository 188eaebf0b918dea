// A meeting's life in the real page: opened from the library and found by its search, its
// transcript corrected through the page's own controls (segment editor, speaker roster, find and
// replace), with the stored segments read back from the program after every change.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { after, before, describe, test } from 'node:test';

import { automation, installModels, skipReason, startApp, value, waitFor } from './harness.mjs';

const run = promisify(execFile);

const skip = skipReason();
if (skip) {
  console.log(`skipped: ${skip}`);
  process.exit(77);
}

async function speech(path, text) {
  await run('espeak-ng', ['-s', '150', '-w', path, text]);
  return path;
}

describe('a meeting in the page', { concurrency: false }, () => {
  let app;
  let work;
  let meeting;
  let other;

  const execute = (script, args) => app.execute(script, args);
  // Real pointer clicks at a control's centre (WebDriver's element click).
  const click = (id) => app.clickId(id);
  // Types into a field the way a user does: its value, then the input and change events.
  const fill = (element, text) => execute(`
    const [el, text] = arguments;
    el.value = text;
    el.dispatchEvent(new Event('input', { bubbles: true }));
    el.dispatchEvent(new Event('change', { bubbles: true }));`, [element, text]);
  const fillId = (id, text) => execute(`
    const [id, text] = arguments;
    const el = document.getElementById(id);
    el.value = text;
    el.dispatchEvent(new Event('input', { bubbles: true }));
    el.dispatchEvent(new Event('change', { bubbles: true }));`, [id, text]);
  const listed = () => execute(`return Array.from(document.querySelectorAll('#meeting-list .meeting-item'))
    .map((item) => ({ id: item.dataset.meetingId, title: item.querySelector('.meeting-item-title').textContent }));`);
  const turnTexts = () => execute(`return Array.from(document.querySelectorAll('#transcript-body .speaker-turn'))
    .map((turn) => ({ speaker: turn.querySelector('.turn-speaker')?.textContent ?? null, text: turn.querySelector('.turn-text').textContent }));`);
  // Waits for the toast to say something matching the pattern.
  const toastSays = (pattern) => waitFor(`the toast ${pattern}`,
    async () => pattern.test(await execute('return document.getElementById("toast-message").textContent;')));
  const stored = () => value(app, 'get_meeting_transcript_segments', { id: meeting.id });

  before(async () => {
    app = await startApp();
    // Processing an import on a busy two-core machine can outlast WebDriver's default 30 s.
    await app.request('POST', `/session/${app.sessionId}/timeouts`, { script: 300000 });
    work = join(app.environment.home, 'work');
    mkdirSync(work);
    await installModels(app.environment);
    await waitFor('start-up', () => execute('return document.body.dataset.ready === "true";'), 60000);
    // The first-run guide covers the page (the models are in place already).
    if (await execute('return document.getElementById("onboarding-dialog").open;')) await click('skip-onboarding-button');
    assert.equal(await execute('return document.getElementById("onboarding-dialog").open;'), false);
    const wav = await speech(join(work, 'Quarterly review.wav'),
      'Good morning. This is the quarterly review of the budget. Please check the numbers before Friday.');
    meeting = await value(app, 'import_audio_file', { path: wav });
    assert.equal(meeting.status, 'ready', meeting.processing_error ?? '');
    const second = await speech(join(work, 'Hiring sync.wav'), 'We talked about hiring two engineers.');
    other = await value(app, 'import_audio_file', { path: second });
    assert.equal(other.status, 'ready', other.processing_error ?? '');
  });
  after(async () => {
    await app?.stop();
  });

  test('the library lists both meetings, the search narrows it, and a click opens the meeting', async () => {
    await click('nav-meetings');
    await waitFor('the meetings page', () => execute('return document.body.dataset.page === "meetings";'));
    await waitFor('both meetings listed', async () => (await listed()).length === 2);
    assert.deepEqual((await listed()).map((m) => m.title).sort(), ['Hiring sync', 'Quarterly review']);

    await fillId('meeting-search', 'quarterly');
    await waitFor('the search result', async () => {
      const shown = await listed();
      return shown.length === 1 && shown[0].id === meeting.id;
    });
    await fillId('meeting-search', 'no meeting says this');
    await waitFor('no match', async () => (await listed()).length === 0);
    assert.equal(await execute('return document.querySelector("#meeting-list .meeting-list-empty").textContent;'), 'No meetings match.');
    await fillId('meeting-search', 'Quarterly');
    await waitFor('the search result again', async () => (await listed()).length === 1);

    await app.click(`#meeting-list .meeting-item[data-meeting-id="${meeting.id}"]`);
    await waitFor('the meeting on the stage', async () => (await execute('return document.getElementById("meeting-title").value;')) === 'Quarterly review');
    const segments = await stored();
    assert.ok(segments.length > 0);
    await waitFor('the transcript turns', async () => (await turnTexts()).length === segments.length);
    assert.deepEqual((await turnTexts()).map((t) => t.text), segments.map((s) => s.text));
  });

  test('a segment corrected in the segment editor is stored', async () => {
    const before = await stored();
    // The turn's edit button shows while the pointer is over the turn.
    await app.hover('#transcript-body .speaker-turn');
    await app.click('#transcript-body .speaker-turn [data-action=edit]');
    const editor = await waitFor('the segment editor', () => execute('return document.querySelector("#transcript-body .segment-editor");'));
    await fill(await execute('return arguments[0].querySelector("textarea");', [editor]),
      'Budget review: the budget for <next> year & the budget after it.');
    await fill(await execute('return arguments[0].querySelector(".segment-speaker-input");', [editor]), 'Guest');
    await app.click('#transcript-body .segment-editor [data-action=save-edit]');
    await waitFor('the corrected turn', async () => (await turnTexts())[0]?.speaker === 'Guest');
    assert.deepEqual((await turnTexts())[0], { speaker: 'Guest', text: 'Budget review: the budget for <next> year & the budget after it.' });
    await toastSays(/Transcript updated/);

    const after = await stored();
    assert.equal(after.length, before.length);
    assert.equal(after[0].text, 'Budget review: the budget for <next> year & the budget after it.');
    assert.equal(after[0].speaker, 'Guest');
    assert.equal(after[0].start_seconds, before[0].start_seconds);
    assert.deepEqual(after.slice(1).map((s) => s.text), before.slice(1).map((s) => s.text));
  });

  test('a speaker renamed in the roster is renamed in every stored segment', async () => {
    await waitFor('the roster', () => execute('return !document.getElementById("speaker-roster").classList.contains("hidden");'));
    if (await execute('return document.getElementById("speaker-roster-body").classList.contains("hidden");')) {
      await click('speaker-roster-toggle');
    }
    const input = await waitFor('the name field', () => execute('return document.querySelector("#speaker-roster-list .roster-name-input[data-name=Guest]");'));
    await fill(input, 'Dana Reyes');
    await waitFor('the renamed turn', async () => (await turnTexts())[0]?.speaker === 'Dana Reyes');
    await waitFor('the renamed roster', () => execute('return !!document.querySelector("#speaker-roster-list .roster-name-input[data-name=\'Dana Reyes\']");'));
    const after = await stored();
    assert.equal(after[0].speaker, 'Dana Reyes');
    assert.ok(after.every((s) => s.speaker !== 'Guest'));
  });

  test('find and replace counts the matches and replaces them all in the stored transcript', async () => {
    await click('toggle-transcript-search-button');
    await waitFor('the find bar', () => execute('return !document.getElementById("transcript-search").classList.contains("hidden");'));
    await fillId('transcript-search-input', 'budget');
    const before = await stored();
    const expected = before.reduce((n, s) => n + s.text.split('budget').length - 1, 0);
    assert.ok(expected >= 2, JSON.stringify(before));
    await waitFor('the match count', async () => (await execute('return document.getElementById("transcript-search-count").textContent;')) === `1 of ${expected}`);
    assert.equal(await execute('return document.querySelectorAll("#transcript-body mark").length;'), expected);
    await click('next-transcript-match');
    assert.equal(await execute('return document.getElementById("transcript-search-count").textContent;'), `2 of ${expected}`);

    await fillId('transcript-replace-input', 'forecast');
    await click('replace-all-transcript-matches');
    await waitFor('no matches left', async () => (await execute('return document.getElementById("transcript-search-count").textContent;')) === '0 matches');
    await toastSays(new RegExp(`Replaced ${expected} transcript matches`));
    const after = await stored();
    assert.ok(after.every((s) => !s.text.includes('budget')));
    assert.equal(after[0].text, 'Budget review: the forecast for <next> year & the forecast after it.');
    assert.equal(after[0].speaker, 'Dana Reyes');
    assert.deepEqual(after.map((s) => s.text), before.map((s) => s.text.split('budget').join('forecast')));
    assert.deepEqual((await turnTexts()).map((t) => t.text), after.map((s) => s.text));
    await click('close-transcript-search-button');
  });

  test('an answer pasted into the notes is saved with the meeting', async () => {
    const answer = '## Decisions\n\n- Move the forecast review to **Friday**\n- Dana owns <the numbers>';
    // The last test's toast floats over the stage's lower right, where the button may be scrolled
    // to: set aside first, as a user would.
    if (await execute('return document.getElementById("toast").classList.contains("show");')) await click('dismiss-toast');
    await click('paste-answer-button');
    await waitFor('the notes editor', () => execute('return !document.getElementById("notes-editor").classList.contains("hidden");'));
    assert.equal(await execute('return document.getElementById("notes-save-state").textContent;'),
      'Press Ctrl+V to paste your AI\'s answer, then save.');
    // The answer lands in the editor with the input event a paste fires (key presses sent through
    // WebDriver do not paste in a window the X server without a window manager never focuses).
    await fillId('notes-editor-input', answer);
    assert.equal(await execute('return document.getElementById("notes-save-state").textContent;'), 'Unsaved');
    await waitFor('the pasted answer', async () => (await execute('return document.getElementById("notes-editor-input").value;')) === answer);
    await click('save-notes-button');
    await toastSays(/Notes saved/);
    await waitFor('the notes view', () => execute('return !document.getElementById("notes-view").classList.contains("hidden");'));
    assert.equal(await execute('return document.querySelector("#notes-view h4")?.textContent;'), 'Decisions');
    assert.equal(await execute('return document.querySelector("#notes-view li strong")?.textContent;'), 'Friday');
    assert.match(await execute('return document.getElementById("notes-view").textContent;'), /Dana owns <the numbers>/);
    assert.equal(await execute('return document.querySelector("#notes-view the");'), null);
    const saved = (await value(app, 'list_meetings')).find((m) => m.id === meeting.id);
    assert.equal(saved.local_notes.summary_prompt, answer);
  });

  test('a prompt chip copies the prompt with the corrected transcript to the clipboard', async () => {
    await app.click('#meeting-tabs [data-tab=transcript]');
    const chip = await waitFor('the summary chip', () => execute('const c = document.querySelector("#prompt-chips [data-action-id=summary_prompt]"); return c && !c.disabled ? c : null;'));
    assert.ok(chip);
    await app.click('#prompt-chips [data-action-id=summary_prompt]');
    await toastSays(/Summary prompt copied with the transcript/);
    const copied = (await automation(app.environment, 'ReadClipboard')).data[0];
    const segments = await stored();
    assert.match(copied, /Meeting title: Quarterly review\n/);
    const block = copied.slice(copied.indexOf('<transcript>\n') + '<transcript>\n'.length, copied.lastIndexOf('\n</transcript>'));
    assert.equal(block, segments.map((s) => (s.speaker ? `${s.speaker}: ${s.text}` : s.text)).join('\n\n'));
    assert.ok(copied.indexOf('<transcript>') > 0, 'the prompt comes before the transcript');
  });

  test('an export goes where the save dialog answers, as captions ffmpeg reads and a sound PDF', async () => {
    const segments = await stored();
    for (const [format, extension] of [['srt', 'srt'], ['pdf', 'pdf']]) {
      const destination = join(work, `chosen export.${extension}`);
      await automation(app.environment, 'QueueDialogAnswer', 'as', 1, destination);
      await click('export-meeting-button');
      await waitFor('the export dialog', () => execute('return document.getElementById("export-dialog").open;'));
      await app.click(`#export-options [data-format="${format}"]`);
      await toastSays(new RegExp(`Exported chosen export\\.${extension}`));
      assert.equal(await execute('return document.getElementById("export-dialog").open;'), false);
      assert.ok(existsSync(destination));
      const request = JSON.parse((await automation(app.environment, 'DialogRequests')).data[0].at(-1));
      assert.equal(request.kind, 'save');
      assert.equal(request.defaultPath, `Quarterly review.${extension}`);
      if (format === 'srt') {
        const { stdout, stderr } = await run('ffmpeg', ['-v', 'error', '-i', destination, '-f', 'srt', 'pipe:1']);
        assert.equal(stderr.trim(), '');
        const cues = stdout.split('\n').filter((line) => / --> /.test(line));
        assert.equal(cues.length, segments.length);
        // ffmpeg reads <next> as a markup tag and drops it; the file keeps it.
        assert.match(stdout, /Dana Reyes: Budget review: the forecast for +year/);
        assert.match(readFileSync(destination, 'utf8'), /Dana Reyes: Budget review: the forecast for <next> year/);
        assert.match(readFileSync(destination, 'utf8'), /^1\n00:00:\d\d,\d{3} --> /);
      } else {
        await run('qpdf', ['--check', destination]);
      }
    }
  });

  test('the recording plays through the media server: play from a turn, seek, speed, the playing turn follows', async () => {
    // The short meeting: the generated model is slow on long audio, so its one turn is followed.
    const played = other;
    const segments = await value(app, 'get_meeting_transcript_segments', { id: played.id });
    assert.equal(segments.length, 1, JSON.stringify(segments));

    await fillId('meeting-search', '');
    await waitFor('the new meeting listed', async () => (await listed()).some((m) => m.id === played.id));
    await app.click(`#meeting-list .meeting-item[data-meeting-id="${played.id}"]`);
    await waitFor('the meeting on the stage', async () => (await execute('return document.getElementById("meeting-title").value;')) === 'Hiring sync');
    await waitFor('the transcript turns', async () => (await turnTexts()).length === segments.length);
    await waitFor('the player', () => execute('return !document.getElementById("playback-row").classList.contains("hidden");'));
    const src = await execute('return document.getElementById("meeting-audio").getAttribute("src");');
    assert.equal(src, await execute('return window.quorvane.convertFileSrc(arguments[0]);', [played.mixed_audio_path]));
    assert.match(src, /^http:\/\/127\.0\.0\.1:\d+\//);
    const duration = await waitFor('the audio metadata', () => execute(`const a = document.getElementById('meeting-audio');
      return a.readyState >= 1 && Number.isFinite(a.duration) ? a.duration : null;`), 60000);
    assert.ok(Math.abs(duration - played.duration_seconds) < 0.5, `${duration} vs ${played.duration_seconds}`);

    // Speed: 1x, 1.25x, 1.5x, 2x and round again; the element plays at the shown speed.
    const speeds = [];
    for (let i = 0; i < 4; i += 1) {
      await click('playback-speed-button');
      speeds.push(await execute(`const a = document.getElementById('meeting-audio');
        return [document.getElementById('playback-speed-button').textContent, a.playbackRate];`));
    }
    assert.deepEqual(speeds, [['1.25×', 1.25], ['1.5×', 1.5], ['2×', 2], ['1×', 1]]);
    await click('playback-speed-button');

    const playing = () => execute(`return Array.from(document.querySelectorAll('#transcript-body .speaker-turn'))
      .findIndex((turn) => turn.classList.contains('is-playing'));`);
    // Playing from the turn's time plays; the turn is marked while it plays.
    assert.equal(await playing(), -1);
    // A real click through WebDriver: the page may start playback only on the user's gesture.
    const button = await execute('return document.querySelector("#transcript-body .speaker-turn [data-action=play]");');
    const at = await execute(`const b = arguments[0]; b.scrollIntoView({ block: 'center' });
      const r = b.getBoundingClientRect(); const x = Math.round(r.left + r.width / 2); const y = Math.round(r.top + r.height / 2);
      const e = document.elementFromPoint(x, y);
      return { x, y, hit: e === b || b.contains(e), what: e && (e.id || e.tagName + '.' + e.className) };`, [button]);
    assert.ok(at.hit, JSON.stringify(at));
    await app.request('POST', `/session/${app.sessionId}/actions`, { actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' },
      actions: [{ type: 'pointerMove', x: at.x, y: at.y, origin: 'viewport' }, { type: 'pointerDown', button: 0 }, { type: 'pointerUp', button: 0 }] }] });
    // WebKit's media pipeline runs on the clock of the test's audio server. On starved cores it
    // was seen answering "playing, enough data" with its clock standing still for a whole minute,
    // at the start and once in the middle; a listener would press play again, and so does the
    // wait, once, after 30 s without movement, and says so (the page's own part, the play request
    // on the click, is checked by the element's paused state). A failure reports the element.
    const whilePlaying = (what, done) => {
      let last = null;
      let since = Date.now();
      let replayed = false;
      return waitFor(what, async () => {
        const state = await execute(`const a = document.getElementById('meeting-audio');
          return { paused: a.paused, ended: a.ended, time: a.currentTime, ready: a.readyState, network: a.networkState, seeking: a.seeking,
            buffered: Array.from({ length: a.buffered.length }, (_, i) => [a.buffered.start(i), a.buffered.end(i)]),
            error: a.error && a.error.message, toast: document.getElementById('toast-error-message').textContent };`);
        if (done(state)) return state;
        if (state.time !== last) {
          last = state.time;
          since = Date.now();
        }
        if (!replayed && Date.now() - since > 30000 && !state.paused && !state.error) {
          replayed = true;
          console.log(`# playback stood still for 30 s (${JSON.stringify(state)}); pausing and playing again`);
          await execute('const a = document.getElementById("meeting-audio"); a.pause(); a.play();');
        }
        throw new Error(JSON.stringify({ ...state, replayed }));
      }, 90000);
    };
    const begun = await whilePlaying('playback', (state) => !state.paused && state.time > 0);
    await waitFor('the turn marked', async () => (await playing()) === 0);
    // The meeting lasts about two seconds at this speed: on a slow machine it may have ended by
    // now, so the position is compared with where playing was first seen.
    await whilePlaying('the position to move on', (state) => state.time > begun.time + 0.2);
    assert.equal(await execute('return document.getElementById("meeting-audio").playbackRate;'), 1.25);

    // Seeking as the player's own control does moves the mark with it: back to the start of a
    // paused player clears it, into the turn marks it again.
    await execute('const a = document.getElementById("meeting-audio"); a.pause(); a.currentTime = 0;');
    // The mark moves when the seek starts; the seek itself flushes the media pipeline and fetches
    // from the media server again, which on two busy cores may take as long as the start of
    // playback did, so the waits keep the same bound.
    await waitFor('no turn marked', async () => (await playing()) === -1, 60000);
    await execute('document.getElementById("meeting-audio").currentTime = arguments[0];', [Math.min(1, played.duration_seconds / 2)]);
    await waitFor('the turn marked again', async () => (await playing()) === 0, 60000);
  });

  test('the activity page lists each finished transcription and opens its meeting', async () => {
    await click('open-jobs-button');
    await waitFor('the activity page', () => execute('return document.body.dataset.page === "activity";'));
    const rows = await waitFor('the finished runs', async () => {
      const found = await execute(`return Array.from(document.querySelectorAll('#jobs-finished-list .job-row')).map((row) => ({
        id: row.dataset.meetingId, title: row.querySelector('.job-title').textContent, line: row.querySelector('.job-line').textContent }));`);
      return found.some((r) => r.id === meeting.id) ? found : null;
    });
    const mine = rows.filter((r) => r.id === meeting.id);
    assert.equal(mine.length, 1, JSON.stringify(rows));
    assert.deepEqual(mine[0], { id: meeting.id, title: 'Quarterly review', line: 'Transcription · Done' });
    assert.match(await execute('return document.getElementById("jobs-list").textContent;'), /Nothing is running/);
    await app.click(`#jobs-finished-list [data-job-action=open][data-meeting-id="${meeting.id}"]`);
    await waitFor('the meeting opened from its run', async () => (await execute('return document.body.dataset.page;')) === 'meetings'
      && (await execute('return document.getElementById("meeting-title").value;')) === 'Quarterly review');
  });

  test('deleting a meeting asks first, then removes it and its folder', async () => {
    const folder = meeting.mixed_audio_path.slice(0, meeting.mixed_audio_path.lastIndexOf('/'));
    assert.ok(existsSync(folder));
    await click('meeting-more-button');
    await click('delete-meeting-button');
    await waitFor('the confirmation', () => execute('return document.getElementById("confirm-dialog").open;'));
    assert.equal(await execute('return document.getElementById("confirm-dialog-title").textContent;'), 'Delete “Quarterly review”?');
    await click('confirm-dialog-cancel');
    await waitFor('the dialog closed', async () => !(await execute('return document.getElementById("confirm-dialog").open;')));
    assert.ok((await value(app, 'list_meetings')).some((m) => m.id === meeting.id));

    await click('meeting-more-button');
    await click('delete-meeting-button');
    await waitFor('the confirmation', () => execute('return document.getElementById("confirm-dialog").open;'));
    await click('confirm-dialog-accept');
    await toastSays(/Meeting deleted/);
    await waitFor('the library without it', async () => !(await listed()).some((m) => m.id === meeting.id));
    assert.ok(!(await value(app, 'list_meetings')).some((m) => m.id === meeting.id));
    assert.equal(existsSync(folder), false);
    assert.notEqual(await execute('return document.getElementById("meeting-title").value;'), 'Quarterly review');
  });
});
