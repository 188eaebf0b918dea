#!/usr/bin/env python3
"""Start-up benchmark: from launching build/quorvane on a fresh home to its page reporting ready,
against a bare WebKitGTK window of the same size (build/bench/app/bare_window) loading the same
built page from disk.

Both programs are started the same way, by WebKitWebDriver with --automation, each round on a new
temporary home (XDG folders inside it) with its own D-Bus session bus. The clock starts just
before the session request (which launches the program) and stops at the first poll (every 10 ms,
through the session) that sees the page ready: for Quorvane `document.body.dataset.ready` is
'true'; for the bare window the page's load has finished (`document.readyState` is 'complete':
its module script has run). The rounds alternate between the two; the medians and their ratio
are printed.

    DISPLAY=... python3 bench/app/startup_bench.py [rounds] [build folder]
"""
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 7
BUILD = os.path.abspath(sys.argv[2] if len(sys.argv) > 2 else 'build')
APP = os.path.join(BUILD, 'quorvane')
BARE = os.path.join(BUILD, 'bench', 'app', 'bare_window')
PAGE = os.path.join(BUILD, 'ui', 'page')

APP_READY = "return !!document.body && document.body.dataset.ready === 'true';"
BARE_READY = "return document.readyState === 'complete';"


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def request(base, method, path, body=None, timeout=60):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(base + path, data=data, method=method,
                                 headers={'content-type': 'application/json'})
    with urllib.request.urlopen(req, timeout=timeout) as answer:
        return json.loads(answer.read())['value']


def fresh_environment(home):
    env = dict(os.environ)
    dirs = {'HOME': home, 'XDG_DATA_HOME': '.local/share', 'XDG_CONFIG_HOME': '.config',
            'XDG_STATE_HOME': '.local/state', 'XDG_CACHE_HOME': '.cache', 'XDG_RUNTIME_DIR': 'runtime'}
    for name, rel in dirs.items():
        path = home if name == 'HOME' else os.path.join(home, rel)
        os.makedirs(path, mode=0o700, exist_ok=True)
        env[name] = path
    env['NO_AT_BRIDGE'] = '1'
    return env


def start_driver(env):
    """A session bus and WebKitWebDriver for the home of `env` (which gets the bus address); returns
    the bus, the driver and the driver's address once it answers."""
    bus = subprocess.Popen(['dbus-daemon', '--session', '--nofork', '--print-address=1', '--nopidfile'],
                           env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    env['DBUS_SESSION_BUS_ADDRESS'] = bus.stdout.readline().strip()
    port = free_port()
    driver = subprocess.Popen(['WebKitWebDriver', f'--port={port}'], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    base = f'http://127.0.0.1:{port}'
    deadline = time.monotonic() + 30
    while True:
        try:
            urllib.request.urlopen(base + '/status', timeout=5).read()
            return bus, driver, base
        except (urllib.error.URLError, ConnectionError):
            if time.monotonic() > deadline:
                raise RuntimeError('WebKitWebDriver did not start')
            time.sleep(0.02)


def end_session(base, session):
    """Ends the WebDriver session (which closes the program); a driver already gone is fine."""
    try:
        request(base, 'DELETE', f'/session/{session}')
    except (urllib.error.URLError, ConnectionError):
        pass


def stop_driver(driver, bus, home):
    """Stops the driver and the session bus of start_driver and removes the home."""
    driver.terminate()
    driver.wait()
    bus.terminate()
    bus.wait()
    shutil.rmtree(home, ignore_errors=True)


def one_round(binary, args, ready_script):
    home = tempfile.mkdtemp(prefix='qv-startup-')
    env = fresh_environment(home)
    bus, driver, base = start_driver(env)
    try:
        capabilities = {'alwaysMatch': {'webkitgtk:browserOptions': {'binary': binary,
                                                                     'args': ['--automation', *args]}}}
        start = time.monotonic()
        session = request(base, 'POST', '/session', {'capabilities': capabilities})['sessionId']
        connected = time.monotonic()
        while True:
            try:
                if request(base, 'POST', f'/session/{session}/execute/sync', {'script': ready_script, 'args': []}):
                    break
            except urllib.error.HTTPError:
                pass  # the page is still being replaced or has no document yet
            if time.monotonic() - start > 120:
                raise RuntimeError(f'{os.path.basename(binary)} never reported ready')
            time.sleep(0.01)
        ready = time.monotonic()
        end_session(base, session)
        return connected - start, ready - start
    finally:
        stop_driver(driver, bus, home)


def main():
    if not os.environ.get('DISPLAY'):
        sys.exit('no DISPLAY: start Xvfb first (scripts/services.sh)')
    for path in (APP, BARE, os.path.join(PAGE, 'index.html')):
        if not os.path.exists(path):
            sys.exit(f'{path} is missing: build first')
    app, bare = [], []
    for n in range(ROUNDS):
        app.append(one_round(APP, [], APP_READY))
        bare.append(one_round(BARE, [PAGE], BARE_READY))
        print(f'round {n + 1}: quorvane session {app[-1][0] * 1000:.0f} ms, ready {app[-1][1] * 1000:.0f} ms; '
              f'bare window session {bare[-1][0] * 1000:.0f} ms, loaded {bare[-1][1] * 1000:.0f} ms', flush=True)
    app_ready = statistics.median(r[1] for r in app)
    bare_ready = statistics.median(r[1] for r in bare)
    print(f'load average {os.getloadavg()[0]:.1f}')
    print(f'median launch to ready: quorvane {app_ready * 1000:.0f} ms, bare WebKitGTK window {bare_ready * 1000:.0f} ms')
    print(f'ratio {app_ready / bare_ready:.2f}')


if __name__ == '__main__':
    main()
