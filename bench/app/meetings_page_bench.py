#!/usr/bin/env python3
"""Frame gaps of the page in the real window with a large library: build/quorvane started by
WebKitWebDriver on a fresh home holding the library of library_app_bench.py (10,001 meetings) or
its newest 1,000 meetings.

In each window, once the page is ready and the start-up list is drawn and quiet, these moments are
timed in the page by a requestAnimationFrame loop (every frame's time; a gap is the time between
two frames, a stall a gap over 50 ms):
- a meeting event on the home page: the second-newest meeting is set to `processing` in the
  window's own library file, then its `meeting-state-changed` is delivered the way the program
  delivers events (`window.__quorvaneDispatch`), with the meeting as stored as its payload;
- opening the Meetings page (the main navigation's Meetings button, clicked from the page);
- the same kind of event for the third-newest meeting, on the Meetings page;
- a `meeting-state-changed` for the meeting on the stage (the newest, renamed in the library
  file), which draws its stage again ("shown": the new title in the stage);
- `list_meetings` called from the page with nothing drawn from its answer (the re-list that every
  meeting event makes, by itself).
Each moment is timed until its change is on the page ("shown": the first rows of the list, or the
meeting's "Transcribing" badge) and then until the page has drawn for 2 s without a gap over
100 ms ("settled": the end of the last such gap, or the moment shown when that is later).

    DISPLAY=... python3 bench/app/meetings_page_bench.py [rounds] [build folder] [--app PROGRAM]
                                                         [--before PROGRAM] [--library FOLDER]
                                                         [--moments open,...] [--meetings 10001|1000]
                                                         [--without-player]

--moments times only the moments named ('home event', 'open', 'meetings event', 'selected event',
'list alone'); the Meetings page is opened (and timed) for its events too. --meetings uses only
that library. --without-player clears the newest meeting's mixed-track path in each window's
library, so that opening the page draws its stage without starting the media player (whose
first source costs a frame gap of its own). The media framework's plugin registry made in the first window is kept beside the
library for the later ones (a user's second start finds it; the first opening of the page with a
fresh cache builds it, about half a second more).

--before times a second program (another build) in alternate windows on the same libraries.
"""
import argparse
import json
import os
import shutil
import sqlite3
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from library_app_bench import COLUMNS, poll, prepare_library  # noqa: E402
from startup_bench import end_session, fresh_environment, request, start_driver, stop_driver  # noqa: E402

READY = "return !!document.body && document.body.dataset.ready === 'true';"
LISTED = "return document.getElementById('meeting-count')?.textContent === String(arguments[0]);"

# Runs `action` after a first frame and records every frame until the page has settled.
FRAMES = """
const done = arguments[arguments.length - 1];
const [action, payload, check] = arguments;
// (the page's policy allows no script made from text, so the checks are written out here)
function shown(arg) {
  if (check === 'rows') {
    return !document.getElementById('page-meetings').classList.contains('hidden')
      && !!document.querySelector('#meeting-list .meeting-item');
  }
  if (check === 'list badge' || check === 'home badge') {
    const b = document.querySelector(check === 'list badge'
      ? `#meeting-list .meeting-item[data-meeting-id="${arg.id}"] .status-badge`
      : `#home-recent-list .recent-row[data-meeting-id="${arg.id}"] .status-badge`);
    return !!b && b.textContent.startsWith('Transcribing');
  }
  if (check === 'listed') return window.__benchListed === true;
  if (check === 'stage title') return document.getElementById('meeting-title')?.value === arg.title;
  return true;
}
const frames = [];
let began = null;
let shownAt = null;
let lastLongGapEnd = 0;
function finish(timedOut) {
  const gaps = [];
  for (let i = 1; i < frames.length; i += 1) gaps.push(frames[i] - frames[i - 1]);
  const stalls = gaps.filter((g) => g > 50);
  done({ shown: shownAt, settled: Math.max(shownAt ?? 0, lastLongGapEnd), longest: Math.max(0, ...gaps),
         stalls: stalls.length, stalled: stalls.reduce((a, b) => a + b, 0), frames: frames.length, timedOut });
}
function tick() {
  const now = performance.now();
  if (frames.length && now - frames[frames.length - 1] > 100) lastLongGapEnd = now - began;
  frames.push(now);
  if (shownAt === null && shown(payload)) shownAt = now - began;
  const since = now - began;
  if (shownAt !== null && since - Math.max(shownAt, lastLongGapEnd) >= 2000) { finish(false); return; }
  if (since > 170000) { finish(true); return; }
  requestAnimationFrame(tick);
}
requestAnimationFrame(() => {
  began = performance.now();
  frames.push(began);
  if (action === 'open') document.getElementById('nav-meetings').click();
  else if (action === 'event') window.__quorvaneDispatch('meeting-state-changed', payload);
  else if (action === 'list') window.quorvane.invoke('list_meetings', {}).then(() => { window.__benchListed = true; });
  requestAnimationFrame(tick);
});
"""
# Waits, the same way, for two seconds without a gap over 100 ms (start-up's drawing is over).
QUIET = FRAMES.replace("if (action === 'open')", "if (false)")

def smaller_library(file, count):
    """The newest `count` meetings of the library, kept beside it."""
    small = os.path.join(os.path.dirname(file), f'meetings-{count}.sqlite3')
    if os.path.exists(small):
        return small
    partial = small + '.partial'
    shutil.copyfile(file, partial)
    db = sqlite3.connect(partial)
    db.execute('DELETE FROM meetings WHERE id NOT IN (SELECT id FROM meetings ORDER BY started_at DESC LIMIT ?)', (count,))
    db.execute('DELETE FROM transcript_segments WHERE meeting_id NOT IN (SELECT id FROM meetings)')
    db.commit()
    db.execute('VACUUM')
    db.close()
    os.replace(partial, small)
    return small


def set_processing(file, rank):
    """Sets the `rank`-th newest meeting to processing and returns it as the event carries it."""
    db = sqlite3.connect(file, timeout=30)
    db.row_factory = sqlite3.Row
    row = db.execute(f'SELECT {COLUMNS} FROM meetings ORDER BY started_at DESC LIMIT 1 OFFSET ?', (rank - 1,)).fetchone()
    db.execute("UPDATE meetings SET status = 'processing' WHERE id = ?", (row['id'],))
    db.commit()
    db.close()
    meeting = dict(row)
    meeting['status'] = 'processing'
    for key in ('action_items', 'local_notes', 'highlights'):
        meeting[key] = json.loads(meeting[key]) if meeting[key] else ([] if key != 'local_notes' else {})
    meeting['auto_summary'] = bool(meeting['auto_summary'])
    return meeting


def rename(file, rank):
    """Gives the `rank`-th newest meeting a new title and returns it as the event carries it."""
    db = sqlite3.connect(file, timeout=30)
    db.row_factory = sqlite3.Row
    row = db.execute(f'SELECT {COLUMNS} FROM meetings ORDER BY started_at DESC LIMIT 1 OFFSET ?', (rank - 1,)).fetchone()
    title = f'{row["title"]} (renamed)'
    db.execute('UPDATE meetings SET title = ? WHERE id = ?', (title, row['id']))
    db.commit()
    db.close()
    meeting = dict(row)
    meeting['title'] = title
    for key in ('action_items', 'local_notes', 'highlights'):
        meeting[key] = json.loads(meeting[key]) if meeting[key] else ([] if key != 'local_notes' else {})
    meeting['auto_summary'] = bool(meeting['auto_summary'])
    return meeting


def frames(base, session, action, payload, shown):
    out = request(base, 'POST', f'/session/{session}/execute/async',
                  {'script': FRAMES if action != 'quiet' else QUIET, 'args': [action, payload, shown]}, timeout=240)
    if out['timedOut']:
        raise RuntimeError(f'{action}: the page never settled')
    return out


MOMENTS = ('home event', 'open', 'meetings event', 'selected event', 'list alone')


def window(binary, library, count, moments=MOMENTS, without_player=False):
    home = tempfile.mkdtemp(prefix='qv-meetings-page-')
    env = fresh_environment(home)
    folder = os.path.join(env['XDG_DATA_HOME'], 'quorvane')
    os.makedirs(folder)
    file = os.path.join(folder, 'meetings.sqlite3')
    shutil.copyfile(library, file)
    if without_player:
        with sqlite3.connect(file) as db:
            db.execute('UPDATE meetings SET mixed_audio_path = NULL WHERE id = '
                       '(SELECT id FROM meetings ORDER BY started_at DESC LIMIT 1)')
    # The media framework's plugin registry: made by the first window (the stage's player is the
    # first media element of a run) and kept beside the library for the later ones, as a user's
    # every start after the first finds it in the cache folder.
    registry = os.path.join(os.path.dirname(library), 'gstreamer-1.0')
    cached = os.path.join(env['XDG_CACHE_HOME'], 'gstreamer-1.0')
    if os.path.isdir(registry):
        shutil.copytree(registry, cached)
    bus, driver, base = start_driver(env)
    try:
        capabilities = {'alwaysMatch': {'webkitgtk:browserOptions': {'binary': binary, 'args': ['--automation']}}}
        start = time.monotonic()
        session = request(base, 'POST', '/session', {'capabilities': capabilities}, timeout=180)['sessionId']
        request(base, 'POST', f'/session/{session}/timeouts', {'script': 240000})
        poll(base, session, READY, start)
        while not request(base, 'POST', f'/session/{session}/execute/sync', {'script': LISTED, 'args': [count]}):
            if time.monotonic() - start > 180:
                raise RuntimeError('the start-up list never arrived')
            time.sleep(0.05)
        frames(base, session, 'quiet', None, 'none')
        out = {}
        if 'home event' in moments:
            out['home event'] = frames(base, session, 'event', set_processing(file, 2), 'home badge')
        if 'open' in moments or 'meetings event' in moments or 'selected event' in moments:
            out['open'] = frames(base, session, 'open', None, 'rows')
        if 'meetings event' in moments:
            out['meetings event'] = frames(base, session, 'event', set_processing(file, 3), 'list badge')
        if 'selected event' in moments:
            # The meeting on the stage (the newest, opened with the page) renamed: its stage is
            # drawn again with the transcript it had.
            out['selected event'] = frames(base, session, 'event', rename(file, 1), 'stage title')
        if 'list alone' in moments:
            # The same list called from the page with nothing drawn from it: what the event's
            # re-list costs the page's drawing by itself.
            out['list alone'] = frames(base, session, 'list', None, 'listed')
        end_session(base, session)
        if not os.path.isdir(registry) and os.path.isdir(cached):
            shutil.copytree(cached, registry + '.partial', dirs_exist_ok=True)
            os.replace(registry + '.partial', registry)
        return out
    finally:
        stop_driver(driver, bus, home)


def line(figures):
    return (f'shown {figures["shown"]:.0f} ms, settled {figures["settled"]:.0f} ms, longest gap {figures["longest"]:.0f} ms, '
            f'{figures["stalls"]} stalls of {figures["stalled"]:.0f} ms in all')


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('rounds', nargs='?', type=int, default=3)
    parser.add_argument('build', nargs='?', default='build')
    parser.add_argument('--app')
    parser.add_argument('--before')
    parser.add_argument('--library', default=os.path.join(tempfile.gettempdir(), 'qv-library-app-bench'))
    parser.add_argument('--moments', default=','.join(MOMENTS),
                        help='the moments to time, comma-separated (the Meetings page is opened for its event)')
    parser.add_argument('--meetings', help='only this library size (10001 or 1000)')
    parser.add_argument('--without-player', action='store_true',
                        help="the newest meeting without its mixed track: the stage is drawn without starting the player")
    options = parser.parse_args()
    if not os.environ.get('DISPLAY'):
        sys.exit('no DISPLAY: start Xvfb first (scripts/services.sh)')
    build = os.path.abspath(options.build)
    programs = {'after': os.path.abspath(options.app or os.path.join(build, 'quorvane'))}
    if options.before:
        programs = {'before': os.path.abspath(options.before), **programs}
    large = prepare_library(options.library, build)
    with sqlite3.connect(large) as db:
        large_count = db.execute('SELECT count(*) FROM meetings').fetchone()[0]
    libraries = {large_count: large, 1000: smaller_library(large, 1000)}
    if options.meetings:
        libraries = {int(options.meetings): libraries[int(options.meetings)]}
    moments = [m.strip() for m in options.moments.split(',')]
    unknown = [m for m in moments if m not in MOMENTS]
    if unknown:
        sys.exit(f'unknown moments: {", ".join(unknown)} (known: {", ".join(MOMENTS)})')
    print(f'load average at the start {os.getloadavg()[0]:.1f}', flush=True)
    results = {}
    for n in range(options.rounds):
        for count, library in libraries.items():
            for name, binary in programs.items():
                out = window(binary, library, count, moments, options.without_player)
                for moment, figures in out.items():
                    results.setdefault((name, count, moment), []).append(figures)
                    print(f'round {n + 1}, {name}, {count} meetings, {moment}: {line(figures)}', flush=True)
    print(f'load average at the end {os.getloadavg()[0]:.1f}')
    for (name, count, moment), rows in results.items():
        med = {key: statistics.median(r[key] for r in rows) for key in ('shown', 'settled', 'longest', 'stalls', 'stalled')}
        print(f'median {name}, {count} meetings, {moment}: {line(med)} '
              f'(longest gaps {", ".join(format(r["longest"], ".0f") for r in rows)} ms)')


if __name__ == '__main__':
    main()
