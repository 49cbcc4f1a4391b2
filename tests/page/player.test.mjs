// The shared sound player: cushion, dropouts and their penalty, the 30-second trim, overruns,
// lip-sync silence, and both sets of network constants.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { RuvoPlayerCore, MODES, netConstants, CLASSIC_EXTRA } from '../../app/page/src/player.mjs';
import { packF32Block } from '../../app/page/src/wire.mjs';

const N = 128;

function block(n, v = 0.5, flags = 1, pos = 0) {
  return packF32Block(new Float32Array(n).fill(v), new Float32Array(n).fill(-v), flags, pos);
}

function player({ https = true, classic = false, rate = 48000, level = 0, mono = false } = {}) {
  return new RuvoPlayerCore({ rate, target: MODES[level].target, ...netConstants(https), mono, classic });
}

// Feeds a 1024-frame block every 8 quanta of 128 frames and renders for `sec` of audio clock.
function run(p, sec, { t0 = 0, feed = true, onOut } = {}) {
  const L = new Float32Array(N), R = new Float32Array(N);
  const quanta = Math.round((sec * p.rate) / N);
  let t = t0, audible = 0;
  for (let q = 0; q < quanta; q++) {
    t = t0 + (q * N) / p.rate;
    if (feed && q % 8 === 0) { p.settle(t); p.noteGap(t); p.ingest(block(1024), t); }
    p.process(L, R, N, t);
    if (L[0] !== 0) audible += N;
    if (onOut) onOut(L, R);
  }
  return { t: t0 + (quanta * N) / p.rate, audible };
}

test('network constants by scheme', () => {
  assert.deepEqual(netConstants(true), { extra: 0.08, step: 0.03, cap: 0.6, decay: 0.997 });
  assert.deepEqual(netConstants(false), { extra: 0, step: 0.004, cap: 0.08, decay: 0.985 });
  assert.equal(CLASSIC_EXTRA, 0.06);
  assert.equal(player({ classic: true, https: false }).extra, 0.06);
});

test('playback waits for the cushion, then starts exactly that far behind', () => {
  for (const https of [true, false]) {
    const p = player({ https });
    const L = new Float32Array(N), R = new Float32Array(N);
    const need = Math.round((0.004 + netConstants(https).extra) * 48000) + N;
    p.ingest(block(Math.max(0, need - 1)), 0);
    p.process(L, R, N, 0);
    assert.equal(L[0], 0, 'silent below the cushion');
    p.ingest(block(1), 0.001);
    p.process(L, R, N, 0.002);
    assert.equal(L[0], 0.5);
    assert.equal(p.wr - p.rd, need - N);
  }
});

test('a block after running dry counts as a dropout only within a second', () => {
  for (const https of [true, false]) {
    const { step, cap } = netConstants(https);
    for (const [after, drops] of [[0.9, 1], [1.5, 0]]) {
      const p = player({ https });
      const { t } = run(p, 2);
      const [drops0, pen0] = [p.drops, p.pen];
      run(p, 0.1, { t0: t, feed: false }); // runs dry: dropout pending
      assert.ok(p.pendingDrop >= 0);
      p.settle(p.pendingDrop + after);
      assert.equal(p.drops - drops0, drops, `${https} ${after}`);
      assert.ok(Math.abs(p.pen - pen0 - drops * step * 48000) < 1e-6);
      assert.ok(p.pen <= cap * 48000);
    }
  }
});

test('the penalty stops at its cap', () => {
  const p = player({ https: false });
  for (let i = 0; i < 40; i++) { p.pendingDrop = i; p.settle(i + 0.5); }
  assert.equal(p.drops, 40);
  assert.equal(p.pen, 0.08 * 48000);
});

test('music that stops is no dropout: the last block was over 0.25 s before running dry', () => {
  const p = player();
  p.ingest(block(20000), 0);
  const L = new Float32Array(N), R = new Float32Array(N);
  p.process(L, R, N, 0);
  for (let t = 0.3; p.rebuf === false; t += N / 48000) p.process(L, R, N, t);
  assert.equal(p.pendingDrop, -1);
});

test('a surplus that lasts 30 s is trimmed by half, and the penalty decays', () => {
  for (const https of [true, false]) {
    const p = player({ https });
    p.pen = 4800;
    p.rebuf = false;
    p.ingest(block(48000), 0); // a second in hand, far above the target
    const r = run(p, 30);
    assert.equal(p.skips, 1, `https ${https}`);
    assert.ok(Math.abs(p.pen - 4800 * Math.pow(netConstants(https).decay, 20)) < 1e-6);
    assert.ok(r.audible > 0);
    // The skip is taken at the next block with enough after it.
    run(p, 0.01, { t0: r.t });
    assert.equal(p.skip, 0);
  }
});

test('a skip crossfades over the whole block in the worklet and 128 frames in the classic engine', () => {
  for (const [classic, fade] of [[false, 256], [true, 128]]) {
    const p = player({ classic });
    const n = 256;
    const L0 = new Float32Array(30000), R0 = new Float32Array(30000);
    L0.fill(1, 0, 15000); // old position: loud; new position: silent
    p.rebuf = false;
    p.ingest(packF32Block(L0, R0, 1, 0), 0);
    p.skip = 15000;
    const L = new Float32Array(n), R = new Float32Array(n);
    p.process(L, R, n, 0);
    assert.equal(L[0], 1);
    assert.ok(L[fade / 2] > 0.4 && L[fade / 2] < 0.6);
    assert.equal(L[n - 1], classic ? 0 : 1 / n);
  }
});

test('an overrun empties the ring and waits for a new cushion', () => {
  for (const classic of [false, true]) {
    const p = player({ classic });
    p.rebuf = false;
    p.ingest(block(p.size - 8192 - 100), 0);
    assert.equal(p.rd, 0);
    p.ingest(block(1024), 0.01);
    assert.equal(p.rd, p.size - 8192 - 100);
    assert.equal(p.rebuf, true);
  }
});

test('the cushion never exceeds what the ring can hold waiting', () => {
  for (const classic of [false, true]) {
    for (const rate of [48000, 88200, 96000]) {
      const p = player({ classic, rate, level: 2 });
      p.pen = p.cap * rate;
      p.gap = 0.59;
      assert.ok(p.need(2048) <= p.size - 8192 - 1024, `${classic} ${rate}`);
      const { audible } = run(p, 3);
      assert.ok(audible > 0, `plays at ${rate}, classic ${classic}`);
    }
  }
});

test('a fixed level press waits for a cushion; a soft change does not', () => {
  const p = player();
  run(p, 1);
  p.setTarget(MODES[0].target, true);
  assert.equal(p.rebuf, false);
  p.setTarget(MODES[0].target, false);
  assert.equal(p.rebuf, true);
});

test('lip sync: a longer delay owes silence, a shorter one is skipped', () => {
  const p = player();
  run(p, 1);
  p.setLip(0.1);
  assert.equal(p.lipHold, 4800);
  const L = new Float32Array(N), R = new Float32Array(N);
  p.process(L, R, N, 1);
  assert.equal(L[0], 0);
  assert.equal(p.lipHold, 4800 - N);
  p.setLip(0.04);
  assert.equal(p.skip, Math.round(0.06 * 48000));
  assert.equal(p.lip, 0.04);
});

test('mono, hush and ducking shape the output', () => {
  const p = player({ mono: true });
  const outs = [];
  run(p, 0.5, { onOut: (L, R) => outs.push([L[0], R[0]]) });
  assert.deepEqual(outs.at(-1), [0, 0], 'mono of +v and -v');
  const q = player();
  q.duck = 0.15;
  let last;
  run(q, 0.5, { onOut: (L) => { last = L[N - 1]; } });
  assert.ok(last < 0.5 * 0.2, `ducked to ${last}`);
  q.hush = true;
  run(q, 0.05, { t0: 0.5, onOut: (L) => { last = L[0]; } });
  assert.equal(last, 0);
  const c = player({ classic: true });
  c.duck = 0.15; c.hush = true;
  run(c, 0.5, { onOut: (L) => { last = L[0]; } });
  assert.equal(last, 0.5, 'the classic engine has no hush or duck');
});

test('the report carries the playing position and restarts the peaks', () => {
  const p = player();
  p.ingest(block(20000, 0.25, 3, 10), 0);
  const L = new Float32Array(N), R = new Float32Array(N);
  p.process(L, R, N, 0);
  const r = p.report();
  assert.equal(r.pl, 0.25);
  assert.equal(r.flags, 3);
  assert.ok(Math.abs(r.sec - (10 + p.rd / 48000)) < 1e-9);
  assert.equal(p.report().pl, 0);
});
