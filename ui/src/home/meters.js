// The bar meters: 22 bars in the console and the settings check, 26 in the home mini meters.
// A bar's height is drawn as a vertical scale of the full-height bar, so that redrawing the
// meters at every poll needs no layout.
import { byId } from '../shell/dom.js';

export const CONSOLE_PROFILE = [24, 42, 62, 35, 78, 48, 28, 58, 86, 54, 32, 69, 44, 73, 36, 58, 26, 48, 66, 34, 55, 29];
const MINI_BARS = 26;

function fill(id, count) {
  const meter = byId(id);
  if (!meter || meter.children.length === count) return;
  meter.replaceChildren(...Array.from({ length: count }, () => document.createElement('span')));
}

export function fillMeters() {
  for (const id of ['microphone-meter', 'system-meter', 'settings-mic-test-meter']) fill(id, CONSOLE_PROFILE.length);
  for (const id of ['home-mic-meter', 'home-system-meter']) fill(id, MINI_BARS);
}

export function drawConsoleMeter(target, v, t = performance.now()) {
  const meter = typeof target === 'string' ? byId(target) : target;
  if (!meter) return;
  Array.from(meter.children).forEach((bar, a) => {
    const r = 0.38 + Math.abs(Math.sin(0.82 * a + t / 310)) * 0.62;
    const o = v * r;
    bar.style.transform = `scaleY(${Math.max(10, CONSOLE_PROFILE[a % CONSOLE_PROFILE.length] * o) / 100})`;
    bar.style.opacity = String(0.25 + 0.72 * o);
  });
}

export function drawMiniMeter(target, v, t = performance.now()) {
  const meter = typeof target === 'string' ? byId(target) : target;
  if (!meter) return;
  Array.from(meter.children).forEach((bar, a) => {
    const r = 0.4 + Math.abs(Math.sin(1.1 * a + t / 260)) * 0.6;
    bar.style.transform = `scaleY(${Math.max(15, 100 * v * r) / 100})`;
    bar.style.opacity = String(0.35 + 0.65 * v);
  });
}

export function clearMeter(target) {
  const meter = typeof target === 'string' ? byId(target) : target;
  if (!meter) return;
  for (const bar of meter.children) {
    bar.style.removeProperty('transform');
    bar.style.removeProperty('opacity');
  }
}
