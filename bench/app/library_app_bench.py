#!/usr/bin/env python3
"""The large library in the real window: build/quorvane started by WebKitWebDriver on a fresh home
holding the 10,000-meeting library that build/bench/storage/library_bench generates (1,000,000
segments, 64 MB of transcripts), plus one three-hour meeting of 2,000 segments.

Each round, alternately:
- launch with an empty library and with the large one, each timed from the session request (which
  starts the program) to the home page's recent list holding its first child, and to the page
  reporting ready;
- in the large library's window, once the page is ready: `list_meetings` called from the page
  (`window.quorvane.invoke` until its promise resolves), with the program's resident memory before
  and its peak during the call (the peak is reset through /proc/PID/clear_refs first);
  `get_meeting_transcript_segments` of the three-hour meeting and `get_settings` (medians of 5);
- the anchor: the sqlite3 program printing the same rows as JSON (`sqlite3 -json`, output
  discarded, process start included).

    DISPLAY=... python3 bench/app/library_app_bench.py [rounds] [build folder] [--app PROGRAM]
                                                        [--library FOLDER]

The library is generated once into FOLDER (default /tmp/qv-library-app-bench) and kept for later
runs; each launch gets its own copy. --app times another build of the program on the same library.
"""
import argparse
import os
import resource
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.error

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from startup_bench import end_session, fresh_environment, request, start_driver, stop_driver  # noqa: E402

COLUMNS = ('id, title, status, started_at, ended_at, duration_seconds, microphone_path, system_audio_path, '
           'mixed_audio_path, transcript, summary, action_items, local_notes, processing_error, created_at, '
           'template_id, transcription_model, language, auto_summary, highlights')
LIST_QUERY = f'SELECT {COLUMNS} FROM meetings ORDER BY started_at DESC'
THREE_HOURS = 'bench-three-hour-meeting'

RECENT_SHOWN = "const l = document.getElementById('home-recent-list'); return !!l && l.children.length > 0;"
READY = "return !!document.body && document.body.dataset.ready === 'true';"
TIMED_CALL = """
const done = arguments[arguments.length - 1];
const [command, args] = arguments;
const began = performance.now();
// The longest wait between two frames the page drew during the call.
let last = began, gap = 0, running = true;
const tick = (t) => { gap = Math.max(gap, t - last); last = t; if (running) requestAnimationFrame(tick); };
requestAnimationFrame(tick);
window.quorvane.invoke(command, args).then(
  (value) => { const end = performance.now(); const ms = end - began; running = false; window.__benchAnswer = value;
               done({ ms, gap: Math.max(gap, end - last), count: Array.isArray(value) ? value.length : -1 }); },
  (error) => { running = false; done({ error: String(error) }); });
"""
ANSWER_SIZE = "const v = window.__benchAnswer; window.__benchAnswer = null; return new Blob([JSON.stringify(v)]).size;"


def prepare_library(folder, build):
    file = os.path.join(folder, 'meetings.sqlite3')
    if not os.path.exists(file):
        os.makedirs(folder, exist_ok=True)
        subprocess.run([os.path.join(build, 'bench', 'storage', 'library_bench'), folder, '--generate-only'], check=True)
    db = sqlite3.connect(file)
    if db.execute('SELECT count(*) FROM meetings WHERE id = ?', (THREE_HOURS,)).fetchone()[0] == 0:
        sentence = ('So the plan is that we review the numbers on Thursday, and if the figures hold we '
                    'send the proposal to the board — naïve estimates aside. ')
        db.execute("INSERT INTO meetings (id, title, status, started_at, ended_at, duration_seconds, microphone_path, "
                   "system_audio_path, mixed_audio_path, transcript, summary, action_items, local_notes, created_at, "
                   "highlights) VALUES (?1, 'Quarterly planning', 'ready', '2026-02-01T09:00:00+00:00', "
                   "'2026-02-01T12:00:00+00:00', 10800.0, '', '', NULL, ?2, '', '[]', '{}', "
                   "'2026-02-01T09:00:00+00:00', '[]')", (THREE_HOURS, sentence * 2000))
        db.executemany('INSERT INTO transcript_segments (meeting_id, start_seconds, end_seconds, text, speaker) '
                       'VALUES (?, ?, ?, ?, ?)',
                       [(THREE_HOURS, i * 5.4, i * 5.4 + 5.1, sentence, f'Speaker {i % 4 + 1}') for i in range(2000)])
        db.commit()
    db.close()
    return file


def app_pid(driver_pid, binary):
    target = os.path.realpath(binary)
    for entry in os.listdir('/proc'):
        if not entry.isdigit():
            continue
        try:
            with open(f'/proc/{entry}/stat') as f:
                parent = int(f.read().rsplit(')', 1)[1].split()[1])
            if parent == driver_pid and os.path.realpath(f'/proc/{entry}/exe') == target:
                return int(entry)
        except (OSError, ValueError, IndexError):
            continue
    return None


def tree_cpu_seconds(pid):
    """CPU time (user + system) of the program and every process below it (the engine's web and
    network processes), in seconds."""
    stats = {}
    for entry in os.listdir('/proc'):
        if not entry.isdigit():
            continue
        try:
            with open(f'/proc/{entry}/stat') as f:
                fields = f.read().rsplit(')', 1)[1].split()
            stats[int(entry)] = (int(fields[1]), int(fields[11]) + int(fields[12]))
        except (OSError, ValueError, IndexError):
            continue
    below, total, todo = set(), 0, [pid]
    while todo:
        current = todo.pop()
        below.add(current)
        total += stats.get(current, (0, 0))[1]
        todo.extend(p for p, (parent, _) in stats.items() if parent == current and p not in below)
    return total / os.sysconf('SC_CLK_TCK')


def memory_kb(pid, field):
    with open(f'/proc/{pid}/status') as f:
        for line in f:
            if line.startswith(field + ':'):
                return int(line.split()[1])
    return 0


def poll(base, session, script, start, limit=180):
    while True:
        try:
            if request(base, 'POST', f'/session/{session}/execute/sync', {'script': script, 'args': []}, timeout=limit):
                return time.monotonic() - start
        except urllib.error.HTTPError:
            pass  # no document yet
        if time.monotonic() - start > limit:
            raise RuntimeError('the page never got there')
        time.sleep(0.01)


def timed_call(base, session, command, args):
    answer = request(base, 'POST', f'/session/{session}/execute/async',
                     {'script': TIMED_CALL, 'args': [command, args]}, timeout=300)
    if 'error' in answer:
        raise RuntimeError(f'{command} failed: {answer["error"]}')
    return answer


def sqlite_json_ms(file):
    """Wall time in ms and CPU time in seconds of `sqlite3 -json` printing the list."""
    start = time.monotonic()
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    with open(os.devnull, 'w') as sink:
        subprocess.run(['sqlite3', '-json', file, LIST_QUERY], stdout=sink, check=True)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime
    return (time.monotonic() - start) * 1000, cpu


def launch(binary, library, measure):
    home = tempfile.mkdtemp(prefix='qv-library-app-')
    env = fresh_environment(home)
    if library:
        folder = os.path.join(env['XDG_DATA_HOME'], 'quorvane')
        os.makedirs(folder)
        shutil.copyfile(library, os.path.join(folder, 'meetings.sqlite3'))
    bus, driver, base = start_driver(env)
    out = {}
    try:
        capabilities = {'alwaysMatch': {'webkitgtk:browserOptions': {'binary': binary, 'args': ['--automation']}}}
        start = time.monotonic()
        session = request(base, 'POST', '/session', {'capabilities': capabilities}, timeout=180)['sessionId']
        out['recent'] = poll(base, session, RECENT_SHOWN, start)
        out['ready'] = poll(base, session, READY, start)
        if measure:
            request(base, 'POST', f'/session/{session}/timeouts', {'script': 300000})
            pid = app_pid(driver.pid, binary)
            time.sleep(2)  # the list's remaining rows are drawn between frames
            with open(f'/proc/{pid}/clear_refs', 'w') as f:
                f.write('5')
            out['rss_before'] = memory_kb(pid, 'VmRSS')
            cpu = tree_cpu_seconds(pid)
            answer = timed_call(base, session, 'list_meetings', {})
            out['cpu'] = tree_cpu_seconds(pid) - cpu
            out['peak'] = memory_kb(pid, 'VmHWM')
            out['list'] = answer['ms'] / 1000
            out['gap'] = answer['gap'] / 1000
            out['count'] = answer['count']
            out['size'] = request(base, 'POST', f'/session/{session}/execute/sync', {'script': ANSWER_SIZE, 'args': []})
            out['segments'] = statistics.median(
                timed_call(base, session, 'get_meeting_transcript_segments', {'id': THREE_HOURS})['ms'] for _ in range(5))
            out['settings'] = statistics.median(timed_call(base, session, 'get_settings', {})['ms'] for _ in range(5))
        end_session(base, session)
        return out
    finally:
        stop_driver(driver, bus, home)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('rounds', nargs='?', type=int, default=7)
    parser.add_argument('build', nargs='?', default='build')
    parser.add_argument('--app')
    parser.add_argument('--library', default=os.path.join(tempfile.gettempdir(), 'qv-library-app-bench'))
    options = parser.parse_args()
    if not os.environ.get('DISPLAY'):
        sys.exit('no DISPLAY: start Xvfb first (scripts/services.sh)')
    build = os.path.abspath(options.build)
    binary = os.path.abspath(options.app or os.path.join(build, 'quorvane'))
    library = prepare_library(options.library, build)
    print(f'load average at the start {os.getloadavg()[0]:.1f}', flush=True)
    empty, large, cli = [], [], []
    for n in range(options.rounds):
        empty.append(launch(binary, None, False))
        large.append(launch(binary, library, True))
        cli_ms, cli_cpu = sqlite_json_ms(library)
        cli.append(cli_ms)
        large[-1]['cli_cpu'] = cli_cpu
        e, l = empty[-1], large[-1]
        print(f'round {n + 1}: empty library recent list {e["recent"] * 1000:.0f} ms (ready {e["ready"] * 1000:.0f}); '
              f'large library recent list {l["recent"] * 1000:.0f} ms (ready {l["ready"] * 1000:.0f}); '
              f'list_meetings {l["list"] * 1000:.0f} ms ({l["count"]} meetings, {l["size"] / 1e6:.1f} MB), '
              f'sqlite3 -json {cli[-1]:.0f} ms; CPU of the program and its engine processes during the list '
              f'{l["cpu"]:.2f} s, of sqlite3 -json {l["cli_cpu"]:.2f} s; longest frame gap during the list {l["gap"] * 1000:.0f} ms; RSS {l["rss_before"] / 1024:.0f} MB, peak {l["peak"] / 1024:.0f} MB; '
              f'segments {l["segments"]:.1f} ms, get_settings {l["settings"]:.2f} ms; load {os.getloadavg()[0]:.1f}',
              flush=True)
    med = lambda rows, key: statistics.median(r[key] for r in rows)  # noqa: E731
    list_ms, cli_ms = med(large, 'list') * 1000, statistics.median(cli)
    print(f'load average at the end {os.getloadavg()[0]:.1f}')
    print(f'median list_meetings {list_ms:.0f} ms, sqlite3 -json {cli_ms:.0f} ms, ratio {list_ms / cli_ms:.2f} '
          f'(per round {", ".join(format(l["list"] * 1000 / c, ".2f") for l, c in zip(large, cli))})')
    print(f'median CPU during the list {med(large, "cpu"):.2f} s, sqlite3 -json {med(large, "cli_cpu"):.2f} s, '
          f'ratio {med(large, "cpu") / med(large, "cli_cpu"):.2f}')
    print(f'longest frame gap during the list: median {med(large, "gap") * 1000:.0f} ms, '
          f'worst {max(r["gap"] for r in large) * 1000:.0f} ms')
    recent_large, recent_empty = med(large, 'recent'), med(empty, 'recent')
    print(f'median launch to recent list: large library {recent_large * 1000:.0f} ms, empty {recent_empty * 1000:.0f} ms, '
          f'ratio {recent_large / recent_empty:.2f}; to ready {med(large, "ready") * 1000:.0f} / '
          f'{med(empty, "ready") * 1000:.0f} ms')
    size = med(large, 'size')
    growth = statistics.median((r['peak'] - r['rss_before']) * 1024 for r in large)
    print(f'answer {size / 1e6:.1f} MB; program resident before the list {med(large, "rss_before") / 1024:.0f} MB, '
          f'peak during it {med(large, "peak") / 1024:.0f} MB, growth {growth / 1e6:.0f} MB '
          f'({growth / size:.2f}x the answer)')
    print(f'median get_meeting_transcript_segments (2,000 segments) {med(large, "segments"):.1f} ms, '
          f'get_settings {med(large, "settings"):.2f} ms')


if __name__ == '__main__':
    main()
