// End-to-end harness: starts the real program under WebKitWebDriver with a private home folder
// and a private D-Bus session bus, runs scripts in its page and talks to its D-Bus objects.
//
//   const app = await startApp();
//   await app.invoke('is_meeting_recording');      // { ok: true, value: false }
//   await app.stop();
import assert from 'node:assert/strict';
import { spawn, execFile } from 'node:child_process';
import { mkdtempSync, mkdirSync, readFileSync, readdirSync, readlinkSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import { layoutProblems } from '../ui/layout_check.mjs';

const run = promisify(execFile);
export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export const binary = process.env.QUORVANE_BINARY;

// A page script (W3C execute/async) that loads an address into an <audio> element and answers its
// duration, or { loaded: false } on an error.
export const LOAD_AUDIO = `
  const [src, done] = arguments;
  const audio = new Audio();
  audio.addEventListener('loadedmetadata', () => done({ loaded: true, duration: audio.duration }));
  audio.addEventListener('error', () => done({ loaded: false }));
  audio.src = src;`;

// A page script answering the recording console's signal texts and the heights of its level
// bars in percent.
export const READ_METERS = `return {
  mic: document.getElementById('microphone-signal-text').textContent,
  system: document.getElementById('system-signal-text').textContent,
  bars: Array.from(document.querySelectorAll('#microphone-meter span, #system-meter span')).map((b) => {
    // "scaleY(y)", or "scale(1, y)" as WebKit may write it back; no regular expression, as
    // this text passes through a template string.
    const t = b.style.transform;
    if (!t) return 0;
    const from = t.lastIndexOf(',') >= 0 ? t.lastIndexOf(',') + 1 : t.indexOf('(') + 1;
    return Number(t.slice(from, t.lastIndexOf(')'))) * 100;
  }),
};`;

// Why the end-to-end tests cannot run here, or null. A test file that cannot run prints the
// reason and exits with 77, which CTest counts as skipped (SKIP_RETURN_CODE 77). Register test
// files as plain `node <file>` programs: under `node --test` the runner turns 77 into a failure.
export function skipReason() {
  if (!process.env.DISPLAY) return 'no DISPLAY (start Xvfb, see scripts/services.sh)';
  if (!binary) return 'QUORVANE_BINARY is not set';
  return null;
}

export async function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export async function waitFor(what, probe, timeoutMs = 20000, intervalMs = 100) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await probe();
      if (last) return last;
    } catch (error) {
      last = error;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what} (last: ${String(last)})`);
    await sleep(intervalMs);
  }
}

// The program's page loaded with its bridge. A start on two busy cores (or one that first
// recovers a crashed recording) can take a while; a failure says what the page was doing.
async function pageReady(app) {
  await waitFor('the page', async () => {
    const state = await app.execute('return { url: document.URL, state: document.readyState, bridge: !!window.quorvane };');
    if (state.state === 'complete' && state.bridge) return true;
    throw new Error(JSON.stringify(state));
  }, 60000);
}

// Sends `signal` to a process started with spawn(); under a wrapper (strace) to the program it
// wraps, its child, so that the wrapper ends once everything it watches has ended.
function signalProgram(child, wrapped, signal = 'SIGTERM') {
  let pids = [child.pid];
  if (wrapped) {
    try {
      pids = readFileSync(`/proc/${child.pid}/task/${child.pid}/children`, 'utf8').trim().split(/\s+/).filter(Boolean).map(Number);
    } catch {
      pids = [];  // the wrapper has ended
    }
  }
  for (const pid of pids) {
    try {
      process.kill(pid, signal);
    } catch {
      // already gone
    }
  }
}

// True when `promise` settles within `ms`, false otherwise. The timer is cleared either way: a
// pending one keeps the test's process alive until it fires, however long ago the wait ended.
export async function within(promise, ms) {
  let timer;
  const timeout = new Promise((resolve) => { timer = setTimeout(resolve, ms, false); });
  try {
    return await Promise.race([promise.then(() => true), timeout]);
  } finally {
    clearTimeout(timer);
  }
}

// Ends a process started with spawn() (see signalProgram); waits up to `waitMs` for it, then
// kills it. True when it ended within the wait.
export async function endProcess(child, wrapped, waitMs = 10000) {
  if (child.exitCode !== null || child.signalCode !== null) return true;
  const ended = new Promise((resolve) => child.once('exit', resolve));
  signalProgram(child, wrapped);
  if (await within(ended, waitMs)) return true;
  signalProgram(child, wrapped, 'SIGKILL');
  child.kill('SIGKILL');
  await within(ended, 5000);
  return false;
}

// A temporary home with the XDG folders inside it and a D-Bus session bus of its own. `wrap`
// (see startApp) may put a command in front of the bus daemon.
export async function makeEnvironment({ wrap = null } = {}) {
  const home = mkdtempSync(join(tmpdir(), 'quorvane-e2e-'));
  const dirs = {
    home,
    data: join(home, '.local/share'),
    config: join(home, '.config'),
    state: join(home, '.local/state'),
    cache: join(home, '.cache'),
    runtime: join(home, 'runtime'),
  };
  for (const d of Object.values(dirs)) mkdirSync(d, { recursive: true, mode: 0o700 });
  const homeEnv = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: dirs.data,
    XDG_CONFIG_HOME: dirs.config,
    XDG_STATE_HOME: dirs.state,
    XDG_CACHE_HOME: dirs.cache,
    XDG_RUNTIME_DIR: dirs.runtime,
    NO_AT_BRIDGE: '1',
  };
  // The services the bus starts for the program (accessibility, settings) use the same home.
  const [busCommand, ...busArgs] = (wrap ?? ((_, argv) => argv))(
    'bus', ['dbus-daemon', '--session', '--nofork', '--print-address=1', '--nopidfile']);
  const bus = spawn(busCommand, busArgs, { env: homeEnv, stdio: ['ignore', 'pipe', 'inherit'] });
  const address = await new Promise((resolve, reject) => {
    let text = '';
    bus.stdout.on('data', (chunk) => {
      text += chunk;
      const line = text.split('\n')[0];
      if (text.includes('\n')) resolve(line.trim());
    });
    bus.on('exit', (code) => reject(new Error(`dbus-daemon ended with ${code}`)));
  });
  const env = { ...homeEnv, DBUS_SESSION_BUS_ADDRESS: address };
  // Ends the bus; under a wrapper, `waitMs` bounds the wait for the wrapper to see the bus and
  // every service it started end. True when they ended within the wait.
  const endBus = async ({ waitMs = 10000 } = {}) => {
    const ended = await endProcess(bus, Boolean(wrap), waitMs);
    // A service the bus started may hold its output open for a while yet.
    bus.stdout.destroy();
    return ended;
  };
  return {
    ...dirs,
    env,
    busAddress: address,
    bus,
    endBus,
    async dispose() {
      await endBus();
      // A web process of the program may still be writing its caches here for a moment after
      // its session ended; a folder left in /tmp is no reason to fail a test.
      for (let attempt = 0; ; attempt += 1) {
        try {
          rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
          return;
        } catch (error) {
          if (attempt === 4) {
            console.error(`could not remove ${home}: ${error.message}`);
            return;
          }
          await sleep(1000);
        }
      }
    },
  };
}

// busctl on the private bus, with JSON output: { type, data }.
export async function busctl(environment, ...args) {
  const { stdout } = await run('busctl', [`--address=${environment.busAddress}`, '--json=short', '--', ...args], {
    env: environment.env,
  });
  return stdout.trim() ? JSON.parse(stdout) : null;
}

export const automation = (environment, method, signature, ...args) =>
  busctl(environment, 'call', 'com.quorvane.desktop', '/com/quorvane/desktop/Automation',
    'com.quorvane.desktop.Automation', method, ...(signature ? [signature, ...args.map(String)] : []));

export async function windowInfo(environment) {
  const [title, width, height, visible, skipTaskbar] = (await automation(environment, 'WindowInfo')).data;
  return { title, width, height, visible, skipTaskbar };
}

// The tray: its item's properties and its menu.
export async function trayBusName(environment) {
  return waitFor('the tray', async () => (await automation(environment, 'TrayBusName')).data[0]);
}
export async function trayProperty(environment, name) {
  const bus = await trayBusName(environment);
  return (await busctl(environment, 'get-property', bus, '/StatusNotifierItem', 'org.kde.StatusNotifierItem', name)).data;
}
export async function trayMenu(environment) {
  const bus = await trayBusName(environment);
  const layout = (await busctl(environment, 'call', bus, '/MenuBar', 'com.canonical.dbusmenu', 'GetLayout', 'iias', '0', '-1', '0')).data[1];
  return layout[2].map(({ data: [id, props] }) => ({
    id,
    label: props.label ? props.label.data : null,
    enabled: props.enabled ? props.enabled.data : true,
    separator: props.type ? props.type.data === 'separator' : false,
  }));
}
export async function chooseTrayItem(environment, id) {
  const bus = await trayBusName(environment);
  await busctl(environment, 'call', bus, '/MenuBar', 'com.canonical.dbusmenu', 'Event', 'isvu', String(id), 'clicked', 'i', '0', '0');
}

// Starts the program directly (not under WebDriver); resolves with its exit code when it ends.
export function launch(environment, args = []) {
  const child = spawn(binary, args, { env: environment.env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (c) => { output += c; });
  child.stderr.on('data', (c) => { output += c; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal, output })));
  return { child, exited, output: () => output };
}

// Screenshots of the real window go here (under build/, beside the page tests' own).
export const artifacts = process.env.QUORVANE_E2E_ARTIFACTS
  ?? resolve(dirname(fileURLToPath(import.meta.url)), '../../build/e2e-tests');
export const SIZES = [[1180, 780], [900, 620]];
// How far from a scrolling box's right edge WebKitGTK's overlay scrollbar takes the pointer.
export const OVERLAY_SCROLLBAR = 21;

// What a user sees and clicks, through WebDriver: real pointer clicks, the window's size,
// screenshots, and the page's layout checks run in the real engine.
function pageTools(request, id) {
  const execute = (script, args = []) => request('POST', `/session/${id}/execute/sync`, { script, args });
  const find = async (selector) => {
    const found = await request('POST', `/session/${id}/element`, { using: 'css selector', value: selector });
    return Object.values(found)[0];
  };
  const tools = {
    find,
    // WebDriver's element click: the element is scrolled into view and a real pointer press
    // lands at its centre, so whatever covers the control there takes the click instead.
    async click(selector) {
      const state = await execute(`const e = document.querySelector(arguments[0]);
        return !e ? 'missing' : e.disabled ? 'disabled' : 'ok';`, [selector]);
      assert.equal(state, 'ok', `${selector} is ${state}`);
      await request('POST', `/session/${id}/element/${await find(selector)}/click`, {});
    },
    clickId: (elementId) => tools.click(`#${CSS_ID(elementId)}`),
    // The pointer moved over an element's centre, for what the page shows only on hover.
    async hover(selector) {
      const element = await find(selector);
      await request('POST', `/session/${id}/actions`, { actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' },
        actions: [{ type: 'pointerMove', x: 0, y: 0, origin: { 'element-6066-11e4-a52e-4f735466cecf': element } }] }] });
    },
    async setWindowSize(width, height) {
      const rect = await request('POST', `/session/${id}/window/rect`, { width, height });
      await waitFor(`the page at ${width}x${height}`, () => execute(
        'return innerWidth === arguments[0] && innerHeight === arguments[1];', [width, height]));
      return rect;
    },
    async screenshot(name) {
      const dir = join(artifacts, 'screenshots');
      mkdirSync(dir, { recursive: true });
      const file = join(dir, `${name}.png`);
      // The engine's CPU painting (a machine with no GPU, as here) answers a screenshot only
      // after its next paint, which never comes on a page with nothing to draw: a speck that
      // cannot be seen changes colour every 50 ms until the picture is taken.
      await execute(`const speck = document.createElement('div');
        speck.id = 'screenshot-speck';
        speck.setAttribute('aria-hidden', 'true');
        speck.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;z-index:2147483647';
        let on = false;
        speck.dataset.timer = String(setInterval(() => { on = !on; speck.style.background = on ? 'rgba(0,0,0,0.004)' : 'rgba(0,0,0,0.002)'; }, 50));
        document.documentElement.append(speck);`);
      try {
        writeFileSync(file, Buffer.from(await request('GET', `/session/${id}/screenshot`), 'base64'));
      } finally {
        await execute(`const speck = document.getElementById('screenshot-speck');
          if (speck) { clearInterval(Number(speck.dataset.timer)); speck.remove(); }`);
      }
      return file;
    },
    // The page's cut/overlap check and the click check; items of long lists are laid out a frame
    // late (content-visibility), so a problem counts when it is still there after a second.
    async layoutProblems() {
      const check = `return (${layoutProblems})({ clicks: true, overlayScrollbar: ${OVERLAY_SCROLLBAR} });`;
      let problems = await execute(check);
      for (let i = 0; i < 10 && problems.length; i += 1) {
        await sleep(100);
        problems = await execute(check);
      }
      return problems;
    },
    // Screenshots in both themes at both window sizes, each checked; answers the problems found.
    // A toast floats over the page by design and comes and goes on its own: it is dismissed
    // first unless it is what the pictures are about.
    async screens(name, { sizes = SIZES, keepToast = false } = {}) {
      const found = [];
      if (!keepToast) {
        await execute(`const t = document.getElementById('toast');
          if (t && t.classList.contains('show')) document.getElementById('dismiss-toast').click();`);
      }
      const theme = await execute('return document.documentElement.dataset.theme;');
      for (const [w, h] of sizes) {
        await tools.setWindowSize(w, h);
        for (const mode of ['light', 'dark']) {
          await execute('document.documentElement.dataset.theme = arguments[0];', [mode]);
          // Two frames, so the new theme and size are drawn before the picture is taken.
          await request('POST', `/session/${id}/execute/async`, {
            script: 'const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));', args: [] });
          for (const p of await tools.layoutProblems()) found.push(`${name} ${mode} ${w}x${h}: ${p}`);
          await tools.screenshot(`${name}-${mode}-${w}x${h}`);
        }
      }
      await execute('document.documentElement.dataset.theme = arguments[0];', [theme]);
      return found;
    },
  };
  return tools;
}
const CSS_ID = (text) => String(text).replace(/[^a-zA-Z0-9_-]/g, (c) => `\\${c}`);

// A W3C WebDriver session with the program started by WebKitWebDriver; `env` adds variables to
// the program's environment; `prepare` runs on the new environment before the program starts;
// `wrap(name, argv)` answers the command line that starts the session bus ('bus') or the driver
// and with it the program ('driver'), for a test that watches them (strace).
export async function startApp({ args = [], env = {}, prepare = null, wrap = null } = {}) {
  const environment = await makeEnvironment({ wrap });
  Object.assign(environment.env, env);
  if (prepare) await prepare(environment);
  const port = await freePort();
  const [driverCommand, ...driverArgs] = (wrap ?? ((_, argv) => argv))('driver', ['WebKitWebDriver', `--port=${port}`]);
  const driver = spawn(driverCommand, driverArgs, { env: environment.env, stdio: ['ignore', 'pipe', 'pipe'] });
  let driverLog = '';
  driver.stdout.on('data', (c) => { driverLog += c; });
  driver.stderr.on('data', (c) => { driverLog += c; });
  const base = `http://127.0.0.1:${port}`;

  async function request(method, path, body) {
    const response = await fetch(base + path, {
      method,
      headers: { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const answer = await response.json();
    if (!response.ok) throw new Error(`${method} ${path}: ${JSON.stringify(answer.value)}`);
    return answer.value;
  }

  await waitFor('WebKitWebDriver', async () => (await fetch(`${base}/status`)).ok);
  const session = await request('POST', '/session', {
    capabilities: {
      // The script timeout only guards against a hang; a busy machine may take long.
      alwaysMatch: { 'webkitgtk:browserOptions': { binary, args: ['--automation', ...args] }, timeouts: { script: 600000 } },
    },
  });
  const id = session.sessionId;

  const app = {
    environment,
    sessionId: id,
    request,
    log: () => driverLog,
    // Runs an async script in the page; its last argument is the callback.
    executeAsync: (script, scriptArgs = []) => request('POST', `/session/${id}/execute/async`, { script, args: scriptArgs }),
    execute: (script, scriptArgs = []) => request('POST', `/session/${id}/execute/sync`, { script, args: scriptArgs }),
    // Calls a command through the page's bridge: { ok: true, value } or { ok: false, error }.
    invoke: (command, commandArgs) => app.executeAsync(
      `const [command, args, done] = arguments;
       window.quorvane.invoke(command, args).then(
         (value) => done({ ok: true, value }),
         (error) => done({ ok: false, error, type: typeof error }));`,
      [command, commandArgs === undefined ? null : commandArgs]),
    ...pageTools(request, id),
    driver,
    // Ends the session, which ends the program, and then the driver; the home stays. Under a
    // wrapper, `waitMs` bounds the wait for the wrapper to see every process it watches end.
    // True when the driver (or its wrapper) ended within the wait.
    async quit({ waitMs = 10000 } = {}) {
      try {
        await request('DELETE', `/session/${id}`);
      } catch {
        // the program may already have ended
      }
      return endProcess(driver, Boolean(wrap), waitMs);
    },
    async stop() {
      await app.quit();
      await environment.dispose();
    },
  };
  await pageReady(app);
  return app;
}

// The program's process in this home (started by WebKitWebDriver, so not our child).
export function programPid(environment) {
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (readlinkSync(`/proc/${entry}/exe`) !== binary) continue;
      const env = readFileSync(`/proc/${entry}/environ`, 'latin1').split('\0');
      if (env.includes(`HOME=${environment.home}`)) return Number(entry);
    } catch {
      // the process ended or is not ours to read
    }
  }
  return null;
}

// Starts the program again in an existing home, for the restart after a crash.
export async function restartIn(environment) {
  const port = await freePort();
  const driver = spawn('WebKitWebDriver', [`--port=${port}`], { env: environment.env, stdio: 'ignore' });
  const base = `http://127.0.0.1:${port}`;
  const request = async (method, path, body) => {
    const response = await fetch(base + path, {
      method, headers: { 'content-type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body),
    });
    const answer = await response.json();
    if (!response.ok) throw new Error(`${method} ${path}: ${JSON.stringify(answer.value)}`);
    return answer.value;
  };
  await waitFor('WebKitWebDriver', async () => (await fetch(`${base}/status`)).ok);
  const { sessionId } = await request('POST', '/session', {
    // A command may take long on a busy machine (a stop processes the meeting): the script
    // timeout only guards against a hang, it is not what the tests assert.
    capabilities: {
      alwaysMatch: { 'webkitgtk:browserOptions': { binary, args: ['--automation'] }, timeouts: { script: 600000 } },
    },
  });
  const app = {
    ...pageTools(request, sessionId),
    execute: (script, args = []) => request('POST', `/session/${sessionId}/execute/sync`, { script, args }),
    executeAsync: (script, args = []) => request('POST', `/session/${sessionId}/execute/async`, { script, args }),
    invoke: (command, args) => app.executeAsync(
      `const [command, args, done] = arguments;
       window.quorvane.invoke(command, args).then((value) => done({ ok: true, value }), (error) => done({ ok: false, error }));`,
      [command, args === undefined ? null : args]),
    async stop() {
      try { await request('DELETE', `/session/${sessionId}`); } catch { /* already gone */ }
      driver.kill('SIGTERM');
    },
  };
  await pageReady(app);
  return app;
}

// The answer of a command that must succeed.
export async function value(app, command, args) {
  const answer = await app.invoke(command, args);
  if (answer.ok !== true) throw new Error(`${command}: ${answer.error}`);
  return answer.value;
}

// A PulseAudio server of one test alone (other tests play into the shared one): the null sink
// "spk" is the default output, whose monitor is the system audio; "mic", fed by the sink
// "micsink", is the default input.
export async function privatePulse() {
  const dir = mkdtempSync(join(tmpdir(), 'quorvane-pulse-'));
  const runtime = join(dir, 'runtime');
  mkdirSync(runtime, { mode: 0o700 });
  const server = `unix:${runtime}/pulse-native`;
  // Without a display no session bus is launched for it behind our back.
  const daemonEnv = { ...process.env, XDG_RUNTIME_DIR: runtime, HOME: dir };
  delete daemonEnv.DISPLAY;
  const daemon = spawn('pulseaudio', [
    '--daemonize=no', '--exit-idle-time=-1', '-n', '--disallow-exit', '--use-pid-file=no',
    `--load=module-native-protocol-unix auth-anonymous=1 socket=${runtime}/pulse-native`,
    '--load=module-null-sink sink_name=spk sink_properties=device.description=Speakers',
    '--load=module-null-sink sink_name=micsink sink_properties=device.description=MicSink',
    '--load=module-remap-source source_name=mic master=micsink.monitor source_properties=device.description=Microphone',
  ], { env: daemonEnv, stdio: 'ignore' });
  const env = { ...process.env, PULSE_SERVER: server };
  await waitFor('PulseAudio', async () => (await run('pactl', ['info'], { env })) && true);
  await run('pactl', ['set-default-sink', 'spk'], { env });
  await run('pactl', ['set-default-source', 'mic'], { env });
  return {
    server,
    stop() {
      daemon.kill('SIGTERM');
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

export async function speech(path, text) {
  await run('espeak-ng', ['-s', '150', '-w', path, text]);
  return path;
}

export const play = (device, file) => run('paplay', ['-d', device, file]);

// Installs the generated models where a download of the medium-quality model puts them.
export async function installModels(environment) {
  const sourceDir = process.env.QUORVANE_SOURCE_DIR ?? new URL('../..', import.meta.url).pathname;
  const folder = join(environment.data, 'corvind', 'models', 'parakeet-v3-int8');
  const script = 'import sys; sys.path.insert(0, sys.argv[1]); import make_models; make_models.parakeet_folder(sys.argv[2], plain=False)';
  await run('/usr/bin/python3', ['-c', script, join(sourceDir, 'tests/transcription'), folder]);
  return folder;
}
