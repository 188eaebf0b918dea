// Page benchmarks in headless Chromium, with the page-test harness and its bridge double:
// 1. start-up: from the document's arrival (its response ended) to an interactive home page (start-up finished),
//    with a library of 10,000 meetings against an empty one;
// 2. the recording console's clock and level polling: main-thread busy time per second of a
//    running recording, against the idle home page.
// Run after a build: node bench/ui/page_bench.mjs
import { closeBrowser, meeting, openPage, health } from '../../tests/ui/harness.mjs';

const ROUNDS = 7;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

function library(count) {
  const base = Date.parse('2026-03-04T08:00:00Z');
  return Array.from({ length: count }, (_, i) => meeting({
    id: `00000000-0000-4000-8000-${String(i).padStart(12, '0')}`,
    title: `Meeting number ${i} with the product team`,
    started_at: new Date(base - i * 3600_000).toISOString().replace('Z', '+00:00'),
    transcript: 'Good morning everyone. '.repeat(40),
    highlights: [12.5, 80],
  }));
}

// Notes the moment start-up finishes (the page marks the body), installed before the page loads.
const MARK_READY = () => {
  window.__initDone = performance.now();
  new MutationObserver((_, observer) => {
    if (document.body?.dataset.ready === 'true') {
      window.__readyAt = performance.now();
      observer.disconnect();
    }
  }).observe(document, { attributes: true, subtree: true, attributeFilter: ['data-ready'] });
};

async function startup(count) {
  const times = [];
  const transfers = [];
  for (let i = 0; i < ROUNDS; i += 1) {
    const ui = await openPage({
      fakeClock: false, waitForStart: false, initScript: MARK_READY, answers: { list_meetings: { value: library(count) } },
    });
    await ui.page.waitForFunction(() => document.body.dataset.ready === 'true', null, { timeout: 60000 });
    const ms = await ui.evaluate(() => {
      const nav = performance.getEntriesByType('navigation')[0];
      // The double's configuration (the whole library as a script literal) is set up by an
      // earlier init script; the page's time starts after it.
      return window.__readyAt - Math.max(nav.responseEnd, window.__initDone);
    });
    // What the bridge itself costs for the answer: one JSON round trip of the list, as the
    // double (and the real bridge's reply parsing) does.
    const transfer = await ui.evaluate(() => {
      const list = window.__qvConfig.answers.list_meetings.value;
      const start = performance.now();
      JSON.parse(JSON.stringify(list));
      return performance.now() - start;
    });
    times.push(ms);
    transfers.push(transfer);
    await ui.context.close();
  }
  return { times, transfers };
}

async function busyPerSecond(recording, reducedMotion = 'no-preference') {
  const levels = { microphone: 0.05, system_audio: 0.2, microphone_health: health(), system_health: health() };
  const ui = await openPage({
    fakeClock: false,
    reducedMotion,
    storage: { 'quorvane-recording-consent-reminder-v1': 'dismissed' },
    answers: {
      start_meeting_recording: { value: meeting({ status: 'recording', started_at: new Date().toISOString() }) },
      get_meeting_audio_levels: { value: levels },
    },
  });
  if (recording) {
    await ui.click('#empty-start-button');
    await ui.page.waitForFunction(() => document.body.dataset.page === 'recording');
  }
  const cdp = await ui.context.newCDPSession(ui.page);
  await cdp.send('Performance.enable');
  const busy = async () => {
    const { metrics } = await cdp.send('Performance.getMetrics');
    return metrics.find((m) => m.name === 'TaskDuration').value;
  };
  // CPU time of the renderer processes (all their threads: script, style, paint, raster,
  // compositor), which, unlike the busy time, does not grow when the machine is loaded.
  const browserSession = await ui.context.browser().newBrowserCDPSession();
  const rendererCpu = async () => (await browserSession.send('SystemInfo.getProcessInfo')).processInfo
    .filter((p) => p.type === 'renderer').reduce((sum, p) => sum + p.cpuTime, 0);
  await new Promise((r) => setTimeout(r, 1000));
  const before = await busy();
  const cpuBefore = await rendererCpu();
  const start = Date.now();
  await new Promise((r) => setTimeout(r, 10000));
  const seconds = (Date.now() - start) / 1000;
  const share = (await busy() - before) / seconds;
  const cpu = (await rendererCpu() - cpuBefore) / seconds;
  const polls = (await ui.calls('get_meeting_audio_levels')).length;
  await browserSession.detach();
  await ui.context.close();
  return { share, cpu, polls };
}


const startupRows = [];
for (const count of [0, 10000]) startupRows.push([count, await startup(count)]);
const idle = await busyPerSecond(false);
const rec = await busyPerSecond(true);
const recReduced = await busyPerSecond(true, 'reduce');
await closeBrowser();

console.log('Start-up, document received (and the test double set up) to interactive home page (ms, median of 7):');
for (const [count, { times, transfers }] of startupRows) {
  console.log(`  ${count} meetings: ${median(times).toFixed(1)} (all: ${times.map((t) => t.toFixed(0)).join(', ')}); `
    + `of it the bridge's JSON round trip of the list: ${median(transfers).toFixed(1)}`);
}
const row = (name, r) => console.log(`  ${name}: ${(r.cpu * 100).toFixed(2)} % (main-thread busy ${(r.share * 100).toFixed(2)} %)`);
console.log('Renderer CPU time as a share of one core over 10 s:');
row('idle home page', idle);
row(`recording console (clock 250 ms, levels 120 ms; ${rec.polls} polls)`, rec);
row('the same with reduced motion', recReduced);
