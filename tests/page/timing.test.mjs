// Picture timing: the show delay of stamped pictures and the picture age.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { LateCushion, Arrivals, pictureAge } from '../../app/page/src/timing.mjs';

test('a catch-up burst in the first 1.2 s is shown without delay', () => {
  const c = new LateCushion();
  for (let i = 0; i < 30; i++) assert.equal(c.delay(1000 + i * 5, 0), 0);
  assert.equal(c.hist.length, 0);
});

test('steady pictures get 12 ms; late ones less; very late ones none', () => {
  const c = new LateCushion();
  let now = 10000;
  c.delay(now, (now - 50) % 65536);
  for (let i = 0; i < 100; i++) { now += 33; assert.equal(c.delay(now, (now - 50) % 65536), now < 11200 ? 0 : 12); }
  now += 33;
  assert.equal(c.delay(now, (now - 80) % 65536), 0, '30 ms late: p95 + 12 - 30 clamps to 0');
  now += 33;
  assert.equal(c.delay(now, (now - 50) % 65536), 12);
  now += 33;
  assert.equal(c.delay(now, (now - 1200) % 65536), 0, 'over a second late');
});

test('offsets wrap safely across the 16-bit stamp', () => {
  const c = new LateCushion();
  c.start = 0;
  const out = [];
  for (let now = 65500 + 2000; now < 65500 + 2400; now += 20) out.push(c.delay(now, (now - 30) % 65536));
  assert.ok(out.every((d) => d === 12), out.join(','));
});

test('arrival jitter and the picture age', () => {
  const a = new Arrivals();
  for (let t = 0; t < 2000; t += 40) a.note(t);
  assert.equal(a.plainDelay(), 0);
  a.note(2100);
  assert.ok(a.plainDelay() > 60 && a.plainDelay() <= 250);
  assert.equal(pictureAge(70000, 70000 % 65536 - 120), 120);
  assert.equal(pictureAge(5, 65530), 11);
  assert.equal(pictureAge(30000, 5000), null);
});
