// Auto latency as a state machine, on both kinds of page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { AutoLevel, nextGapPeak } from '../../app/page/src/auto.mjs';

const base = { mode: 3, listening: true, drops: 0, flowing: true, gapPeak: 25, level: 0 };

test('a first dropout moves Low to Medium; 15 quiet checks with short gaps move it back', () => {
  const a = new AutoLevel();
  assert.equal(a.check(base), null);
  assert.equal(a.check({ ...base, drops: 1 }), 1);
  let s = { ...base, drops: 1, level: 1 };
  for (let i = 0; i < 14; i++) assert.equal(a.check(s), null, `check ${i}`);
  assert.equal(a.check(s), 0);
});

test('long gaps raise the level without drops, and hold it from coming down', () => {
  const a = new AutoLevel();
  assert.equal(a.check({ ...base, gapPeak: 65 }), 1);       // Low: above 4 + 60 ms
  assert.equal(a.check({ ...base, level: 1, gapPeak: 69 }), null);
  assert.equal(a.check({ ...base, level: 1, gapPeak: 71 }), 2); // Medium: above 10 + 60 ms
  assert.equal(a.check({ ...base, level: 2, drops: 5 }), null);  // High is the top
  const b = new AutoLevel();
  const s = { ...base, level: 1, gapPeak: 40 }; // not below Low's 4 + 30 ms
  for (let i = 0; i < 40; i++) assert.equal(b.check(s), null);
});

test('no change while not Auto, not listening or not flowing; drops are still counted', () => {
  for (const off of [{ mode: 0 }, { listening: false }, { flowing: false }]) {
    const a = new AutoLevel();
    assert.equal(a.check({ ...base, ...off, drops: 3 }), null);
    assert.equal(a.check({ ...base, drops: 3 }), null, JSON.stringify(off));
  }
});

test('the gap peak keeps a long wait for about a minute and a half', () => {
  let g = nextGapPeak(0, 500);
  assert.equal(g, 500);
  g = nextGapPeak(g, 700); // a wait of 600 ms or more is not a gap between blocks
  assert.equal(g, 500);
  for (let t = 0; t < 90000; t += 21) g = nextGapPeak(g, 21);
  assert.ok(g < 200 && g > 21, String(g));
});
