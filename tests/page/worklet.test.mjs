// The worklet's source stands alone: it registers "ruvo-player" and plays from its messages.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import vm from 'node:vm';
import { workletSource } from '../../app/page/src/worklet.mjs';
import { packF32Block } from '../../app/page/src/wire.mjs';

test('the processor registers, takes blocks and settings, and reports every 0.05 s', () => {
  const reg = {};
  const posted = [];
  class AudioWorkletProcessor {
    constructor() { this.port = { postMessage: (m) => posted.push(m) }; }
  }
  const ctx = { AudioWorkletProcessor, currentTime: 0, registerProcessor: (n, c) => { reg[n] = c; } };
  vm.createContext(ctx);
  vm.runInContext(workletSource(), ctx);
  const P = reg['ruvo-player'];
  assert.ok(P);
  const p = new P({ processorOptions: { rate: 48000, target: 0.004, extra: 0, step: 0.004, cap: 0.08, decay: 0.985, mono: false } });
  const b = packF32Block(new Float32Array(4800).fill(0.5), new Float32Array(4800).fill(0.5), 1, 0);
  p.port.onmessage({ data: { t: 'a', b: b.buffer } });
  p.port.onmessage({ data: { t: 'cfg', duck: 0.15, mono: true } });
  const out = [[new Float32Array(128), new Float32Array(128)]];
  for (let i = 0; i < 20; i++) { ctx.currentTime = i * 128 / 48000; p.process([], out); }
  assert.equal(posted.length, 1);
  assert.ok(posted[0].pl > 0.4 && posted[0].fill > 0);
  assert.equal(p.core.duck, 0.15);
  assert.equal(p.core.mono, true);
});

test('the processor reports its penalty: a dropout adds one step, in frames', () => {
  const reg = {};
  const posted = [];
  class AudioWorkletProcessor {
    constructor() { this.port = { postMessage: (m) => posted.push(m) }; }
  }
  const ctx = { AudioWorkletProcessor, currentTime: 0, registerProcessor: (n, c) => { reg[n] = c; } };
  vm.createContext(ctx);
  vm.runInContext(workletSource(), ctx);
  const p = new reg['ruvo-player']({ processorOptions: { rate: 48000, target: 0.004, extra: 0, step: 0.004, cap: 0.08, decay: 0.985, mono: false } });
  const out = [[new Float32Array(128), new Float32Array(128)]];
  const feed = () => p.port.onmessage({ data: { t: 'a', b: packF32Block(new Float32Array(1024), new Float32Array(1024), 1, 0).buffer } });
  let q = 0;
  const render = (n) => { for (let i = 0; i < n; i++) { ctx.currentTime = q++ * 128 / 48000; p.process([], out); } };
  feed();
  render(10);         // plays, then runs dry 0.027 s after the block: a dropout is pending
  feed();             // sound returns well within a second: a real dropout
  render(20);
  const last = posted.at(-1);
  assert.equal(last.drops, 1);
  assert.equal(last.pen, 0.004 * 48000);
});
