// Page tests in headless Chromium against the built page (the same files the program embeds)
// and a scripted double of window.quorvane (double.js).
//
//   const ui = await openPage({ answers: { list_meetings: { value: [meeting()] } } });
//   await ui.click('#empty-start-button');
//   await ui.calls('start_meeting_recording');          // [{ command, args }]
//   await ui.emit('meeting-state-changed', meeting({ status: 'ready' }));
//   await ui.clock.runFor(5000);                        // timers run on a test clock
//   assert.deepEqual(await ui.checkLayout(), []);       // no cut or overlapping text
//   await ui.screenshots('home');                       // light and dark, two window sizes
//   await ui.close();                                   // records the commands for the contract test
//   openPage({ answers: { check_permissions: backendAnswer('check_permissions') } });  // the backend's own answer
//
// Environment: QUORVANE_PAGE_DIR (the built page), QUORVANE_UI_ARTIFACTS (screenshots and the
// recorded commands go there).
import { appendFileSync, mkdirSync, readFileSync, existsSync } from 'node:fs';
import { basename, dirname, extname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

import { layoutProblems } from './layout_check.mjs';

const here = dirname(fileURLToPath(import.meta.url));
export const pageDir = process.env.QUORVANE_PAGE_DIR || resolve(here, '../../build/ui/page');
export const artifacts = process.env.QUORVANE_UI_ARTIFACTS || resolve(here, '../../build/ui-tests');
const ORIGIN = 'http://quorvane.localhost';
// The same policy the shell sends with the page (its connect-src hosts do not matter here).
const POLICY = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self'; "
  + "img-src 'self' asset: https://asset.localhost http://asset.localhost; "
  + "media-src 'self' asset: https://asset.localhost http://asset.localhost; connect-src https://quorvane.app";
const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml', '.woff2': 'font/woff2', '.txt': 'text/plain; charset=utf-8' };
const DOUBLE = readFileSync(join(here, 'double.js'), 'utf8');
export const START_TIME = new Date('2026-03-04T09:30:00Z');
export const SIZES = [[1180, 780], [900, 620]];

// Fixtures.
export function meeting(overrides = {}) {
  return {
    id: '6f1c2b9e-5d0a-4b7e-9a51-3c2f8e7d1a01',
    title: 'Weekly sync',
    status: 'ready',
    started_at: '2026-03-04T08:00:00+00:00',
    ended_at: '2026-03-04T08:30:00+00:00',
    duration_seconds: 1805,
    audio_path: null,
    microphone_path: null,
    system_audio_path: null,
    transcript: '',
    summary: '',
    action_items: [],
    local_notes: {},
    processing_error: null,
    created_at: '2026-03-04T08:00:00+00:00',
    template_id: null,
    transcription_model: null,
    language: null,
    auto_summary: false,
    highlights: [],
    ...overrides,
  };
}
export function model(overrides = {}) {
  return {
    id: 'parakeet-tdt-0.6b-v3', name: 'Parakeet V3 · Medium quality', engine_type: 'parakeet',
    description: '', filename: 'parakeet-v3-int8', size_bytes: 456000000, downloaded: true, ...overrides,
  };
}
export function settings(overrides = {}) {
  return {
    theme: 'system', model: 'parakeet-tdt-0.6b-v3', silent_mode_enabled: false, notifications_enabled: true,
    record_shortcut: 'CmdOrCtrl+Alt+R', highlight_shortcut: 'CmdOrCtrl+Alt+Shift+H', recording_directory: null,
    ...overrides,
  };
}
export function health(overrides = {}) {
  return { written_seconds: 5, write_age_seconds: 0.2, signal_age_seconds: 0.1, dropped_samples: 0,
    write_failed: false, capture_failed: false, ...overrides };
}

// The backend's own answer where page and backend share a word: ui-tests/backend/<name>.json,
// written by ui_backend_answers (a fixture of the page tests in CTest) in the double's form,
// { value } or { error }, or a table of such answers.
export function backendAnswer(name) {
  const file = join(artifacts, 'backend', `${name}.json`);
  if (!existsSync(file)) throw new Error(`${file} is missing: run ui_backend_answers first (ctest runs it before the page tests)`);
  return JSON.parse(readFileSync(file, 'utf8'));
}

// What a clean start is answered with; a test's own answers replace entries.
export function defaultAnswers() {
  return {
    get_distribution: { value: 'direct' },
    is_meeting_recording: { value: false },
    list_meetings: { value: [] },
    get_audio_inputs: { value: [{ name: 'Built-in Microphone', is_default: true }, { name: 'USB Headset', is_default: false }] },
    list_models: { value: [model(), model({ id: 'parakeet-tdt-0.6b-v3-quality', name: 'Parakeet V3 · High quality', downloaded: false })] },
    get_settings: { value: settings() },
    get_calendar_integration_status: { value: { available: false } },
    get_outlook_calendar_status: { value: { connected: false } },
    list_processing_jobs: { value: [] },
    check_permissions: { value: { microphone: 'granted', system_audio: 'granted', accessibility: 'granted' } },
    get_update_status: { value: { update_available: false, latest_version: null, description: null, current_version: '0.3.4', managed_by_store: false } },
    log_ui_diagnostic: { value: null },
    update_settings: { value: settings() },
    get_meeting_audio_levels: { value: null },
    get_mic_test_level: { value: 0 },
    start_mic_test: { value: null },
    stop_mic_test: { value: null },
    get_meetings_storage_usage: { value: { total_bytes: 1500000000, meeting_count: 12 } },
    is_autostart_enabled: { value: false },
  };
}
export function defaultShellAnswers() {
  return {
    'app.getVersion': { value: '0.3.4' },
    'app.getName': { value: 'Quorvane' },
    'globalShortcut.register': { value: null },
    'globalShortcut.unregister': { value: null },
    'notification.isPermissionGranted': { value: true },
    'notification.requestPermission': { value: 'granted' },
    'notification.send': { value: null },
    'window.show': { value: null },
    'window.unminimize': { value: null },
    'window.setFocus': { value: null },
    'dialog.open': { value: null },
    'dialog.save': { value: null },
    'clipboard.writeText': { value: null },
  };
}

let browserPromise = null;
function browser() {
  browserPromise ??= chromium.launch({
    executablePath: process.env.QUORVANE_CHROMIUM || '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  return browserPromise;
}
export async function closeBrowser() {
  if (browserPromise) await (await browserPromise).close();
  browserPromise = null;
}

// The name under which a test file records its commands.
const recordName = basename(process.argv[1] || 'ui', extname(process.argv[1] || 'ui'));

export async function openPage({
  answers = {}, shellAnswers = {}, storage = {}, time = START_TIME, width = 1180, height = 780,
  colorScheme = 'light', waitForStart = true, focused = true, onboarded = true, failListen = [], fakeClock = true,
  initScript = null, reducedMotion = 'reduce',
} = {}) {
  const context = await (await browser()).newContext({
    viewport: { width, height }, locale: 'en-US', timezoneId: 'UTC', colorScheme, reducedMotion,
  });
  const page = await context.newPage();
  const problems = [];
  page.on('console', (message) => {
    if (message.type() === 'error') problems.push(`console: ${message.text()}`);
  });
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  await page.route(`${ORIGIN}/**`, async (route) => {
    let path = new URL(route.request().url()).pathname;
    if (path === '/') path = '/index.html';
    const file = join(pageDir, decodeURIComponent(path));
    if (!file.startsWith(pageDir) || !existsSync(file)) return route.fulfill({ status: 404, body: 'Not Found' });
    return route.fulfill({
      status: 200,
      headers: { 'content-type': TYPES[extname(file)] || 'application/octet-stream', 'content-security-policy': POLICY },
      body: readFileSync(file),
    });
  });
  if (fakeClock) {
    // The test clock stands still: only runFor() and the like move it, however slow the machine.
    // Installed a minute early: the clock runs until it is paused, and a busy machine may take
    // a while between the two calls.
    await page.clock.install({ time: new Date(time).getTime() - 60_000 });
    await page.clock.pauseAt(time);
  }
  const config = {
    answers: { ...defaultAnswers(), ...answers }, shellAnswers: { ...defaultShellAnswers(), ...shellAnswers }, failListen,
  };
  // A page that has been set up before, unless the test asks for a first start.
  const initialStorage = onboarded ? { 'quorvane-onboarding-v1': 'complete', ...storage } : storage;
  await page.addInitScript(({ config: c, storage: s }) => {
    window.__qvConfig = c;
    if (sessionStorage.getItem('qv-storage-set')) return;
    sessionStorage.setItem('qv-storage-set', '1');
    for (const [key, value] of Object.entries(s)) window.localStorage.setItem(key, value);
  }, { config, storage: initialStorage });
  await page.addInitScript(DOUBLE);
  if (!focused) await page.addInitScript(() => { document.hasFocus = () => false; });
  if (initScript) await page.addInitScript(initScript);
  await page.goto(`${ORIGIN}/index.html`);
  if (waitForStart) await page.waitForFunction(() => document.body.dataset.ready === 'true');

  const ui = {
    page,
    context,
    problems,
    clock: page.clock,
    evaluate: (fn, arg) => page.evaluate(fn, arg),
    click: (selector) => page.click(selector),
    text: (selector) => page.locator(selector).first().textContent(),
    visible: (selector) => page.locator(selector).first().isVisible(),
    hasClass: (selector, name) => page.locator(selector).first().evaluate((e, n) => e.classList.contains(n), name),
    async calls(command) {
      const all = await page.evaluate(() => window.__qv.calls);
      return command ? all.filter((c) => c.command === command) : all;
    },
    async shellCalls(name) {
      const all = await page.evaluate(() => window.__qv.shellCalls);
      return name ? all.filter((c) => c.name === name) : all;
    },
    answer: (command, entry) => page.evaluate(([c, e]) => window.__qv.answer(c, e), [command, entry]),
    shellAnswer: (name, entry) => page.evaluate(([c, e]) => window.__qv.shellAnswer(c, e), [name, entry]),
    release: (command, entry) => page.evaluate(([c, e]) => window.__qv.release(c, e), [command, entry]),
    heldCount: (command) => page.evaluate((c) => window.__qv.heldCount(c), command),
    items: (command, items) => page.evaluate(([c, i]) => window.__qv.items(c, i), [command, items]),
    emit: (event, payload) => page.evaluate(([e, p]) => window.__qv.emit(e, p), [event, payload]),
    pressShortcut: (accelerator) => page.evaluate((a) => window.__qv.pressShortcut(a), accelerator),
    dragDrop: (event) => page.evaluate((e) => window.__qv.dragDrop(e), event),
    toast: () => page.evaluate(() => ({
      error: document.getElementById('toast-error-message').textContent,
      info: document.getElementById('toast-message').textContent,
      className: document.getElementById('toast').className,
      host: document.getElementById('toast').parentElement.id || document.getElementById('toast').parentElement.tagName.toLowerCase(),
    })),
    storage: (key) => page.evaluate((k) => window.localStorage.getItem(k), key),
    // Lets pending promises and answered commands run their course without moving the test
    // clock (a few rounds of messages, which the clock does not hold back).
    settle: () => page.evaluate(async () => {
      for (let i = 0; i < 5; i += 1) {
        await new Promise((r) => {
          const channel = new MessageChannel();
          channel.port1.onmessage = () => r();
          channel.port2.postMessage(0);
        });
      }
    }),
    // Items of long lists are laid out only once the browser's next frame finds them near the
    // viewport (content-visibility: auto); until then they keep a placeholder height, and their
    // text, measured early, seems to overlap the next item. A problem counts when it is still
    // there after a second of frames.
    async checkLayout() {
      let problems = await page.evaluate(layoutProblems);
      for (let i = 0; i < 10 && problems.length; i += 1) {
        await new Promise((r) => { setTimeout(r, 100); });
        problems = await page.evaluate(layoutProblems);
      }
      return problems;
    },
    async screenshots(name) {
      const found = [];
      const dir = join(artifacts, 'screenshots');
      mkdirSync(dir, { recursive: true });
      const original = page.viewportSize();
      const theme = await page.evaluate(() => document.documentElement.dataset.theme);
      for (const [w, h] of SIZES) {
        for (const mode of ['light', 'dark']) {
          await page.setViewportSize({ width: w, height: h });
          await page.evaluate((m) => { document.documentElement.dataset.theme = m; }, mode);
          await ui.settle();
          for (const p of await ui.checkLayout()) found.push(`${name} ${mode} ${w}x${h}: ${p}`);
          await page.screenshot({ path: join(dir, `${name}-${mode}-${w}x${h}.png`) });
        }
      }
      await page.setViewportSize(original);
      await page.evaluate((m) => { document.documentElement.dataset.theme = m; }, theme);
      return found;
    },
    async close() {
      const calls = await page.evaluate(() => window.__qv?.calls || []).catch(() => []);
      mkdirSync(join(artifacts, 'commands'), { recursive: true });
      const lines = calls.map((c) => JSON.stringify(c)).join('\n');
      if (lines) appendFileSync(join(artifacts, 'commands', `${recordName}.jsonl`), `${lines}\n`);
      await context.close();
    },
  };
  return ui;
}
