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
