// Japanese, Chinese and Korean titles are drawn with real glyphs (a CJK font is installed), not
// with the same empty box for every character, so the layout checks measure real text.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, closeBrowser, meeting } from './harness.mjs';

after(closeBrowser);

test('CJK meeting titles on the home page are drawn with a glyph of their own for each character', async () => {
  const titles = ['週次定例会議', '产品评审会议', '주간 회의'];
  const ui = await openPage({
    answers: { list_meetings: { value: titles.map((title, i) => meeting({ id: `00000000-0000-4000-8000-00000000000${i}`, title })) } },
  });
  const drawn = await ui.evaluate((expected) => {
    const shown = [...document.querySelectorAll('.recent-title')].map((e) => e.textContent);
    const font = getComputedStyle(document.querySelector('.recent-title')).fontFamily;
    // Each character alone on a canvas, in the title's own font stack: a missing glyph is the
    // font's one "not defined" box, the same pixels for every character.
    const canvas = document.createElement('canvas');
    canvas.width = canvas.height = 48;
    const context = canvas.getContext('2d', { willReadFrequently: true });
    context.font = `40px ${font}`;
    context.textBaseline = 'top';
    const pixels = (ch) => {
      context.clearRect(0, 0, 48, 48);
      context.fillText(ch, 4, 4);
      return Array.from(context.getImageData(0, 0, 48, 48).data).join(',');
    };
    const characters = [...new Set(expected.join('').replace(/\s/g, ''))];
    const seen = new Map();
    for (const ch of characters) {
      const image = pixels(ch);
      (seen.get(image) ?? seen.set(image, []).get(image)).push(ch);
    }
    return { shown, sameGlyph: [...seen.values()].filter((group) => group.length > 1).map((group) => group.join('')) };
  }, titles);
  for (const title of titles) assert.ok(drawn.shown.includes(title), title);
  assert.deepEqual(drawn.sameGlyph, [], 'characters drawn with one and the same glyph (no font has them)');
  assert.deepEqual(await ui.checkLayout(), []);
  assert.deepEqual(await ui.screenshots('home-cjk-titles'), []);
  await ui.close();
});
