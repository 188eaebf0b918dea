// From the backend's levels (0..1 RMS) to meter values and words.

// −54 dBFS and below show nothing, −10 dBFS and above show full scale.
export function levelToMeter(x) {
  const level = Number(x);
  if (!(level > 0)) return 0;
  return Math.min(1, Math.max(0, (20 * Math.log10(level) + 54) / 44));
}

export function levelWord(v) {
  if (v > 0.72) return 'strong';
  if (v > 0.4) return 'clear';
  if (v > 0.12) return 'low';
  return 'quiet';
}

// Smooths the word: the word of the loudest value of the last 600 ms (at most 8 values).
export class LevelTracker {
  constructor() {
    this.values = [];
  }

  push(value, now = performance.now()) {
    const v = Number.isFinite(value) ? Math.min(1, Math.max(0, value)) : 0;
    this.values.push({ at: now, v });
    this.values = this.values.filter((e) => now - e.at <= 600);
    while (this.values.length > 8) this.values.shift();
    return this.word();
  }

  word() {
    return levelWord(this.values.reduce((max, e) => Math.max(max, e.v), 0));
  }
}
