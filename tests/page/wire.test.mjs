// The page's readers against the shared byte-layout fixtures.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fixture, bytes } from './lib.mjs';
import { soundHeader, soundSamples, aacPackets, peerCam, pictureHeader, pictureTiles,
  h264Codec, talkFrame, cameraFrame, packF32Block } from '../../app/page/src/wire.mjs';

const near = (a, b, eps) => Math.abs(a - b) <= eps;

test('sound blocks: header and samples in every format', () => {
  for (const c of fixture('sound-blocks.json').cases) {
    const u8 = bytes(c.hex);
    const h = soundHeader(u8);
    assert.deepEqual([h.counter, h.flags, h.pos, h.format], [c.counter, c.flags, c.pos, c.format], c.name);
    if (c.format === 'aac') {
      assert.deepEqual(aacPackets(u8).map((p) => Buffer.from(p).toString('hex')), c.packets, c.name);
      continue;
    }
    const { L, R } = soundSamples(u8);
    assert.equal(L.length, c.frames.length, c.name);
    // One step of the format, plus the dither of the 16-bit form.
    const eps = { f32: 1e-7, s24: 2 / 8388608, s16: 2 / 32768 }[c.format];
    c.frames.forEach(([l, r], i) => {
      const cl = Math.max(-1, Math.min(1, l)), cr = Math.max(-1, Math.min(1, r));
      assert.ok(near(L[i], cl, eps) && near(R[i], cr, eps), `${c.name} frame ${i}: ${L[i]} ${R[i]}`);
    });
  }
});

test('a 16-bit block of silence carries dither of at most one step', () => {
  const c = fixture('sound-blocks.json').cases.find((x) => x.format === 's16');
  const u8 = bytes(c.hex);
  const dv = new DataView(u8.buffer);
  const last = [dv.getInt16(16 + 12, true), dv.getInt16(16 + 14, true)];
  // Frame 3 is ±0.0001 (3.3 steps): the dither moves it by at most one step.
  assert.ok(Math.abs(last[0] - 3.2767) <= 1.5 && Math.abs(last[1] + 3.2767) <= 1.5, String(last));
});

test('a float block made from decoded samples reads back the same', () => {
  const L = new Float32Array([0.5, -0.25]), R = new Float32Array([0.125, 1]);
  const u8 = packF32Block(L, R, 0x3, 9.5, 77);
  assert.deepEqual(soundHeader(u8), { counter: 77, flags: 3, pos: 9.5, format: 'f32' });
  const s = soundSamples(u8);
  assert.deepEqual([...s.L, ...s.R], [0.5, -0.25, 0.125, 1]);
});

test('peer camera frames are told apart from sound blocks', () => {
  for (const c of fixture('peer-camera-frames.json').cases) {
    const p = peerCam(bytes(c.hex));
    if (!c.peer) { assert.equal(p, null, c.name); continue; }
    assert.ok(p, c.name);
    assert.deepEqual([p.id, p.name, p.jpeg === null], [c.id, c.who, c.off], c.name);
    if (!c.off) assert.deepEqual([p.jpeg[0], p.jpeg[1]], [0xff, 0xd8], c.name);
  }
});

test('picture frames: header, tiles of any size, and the H.264 codec', () => {
  for (const c of fixture('picture-frames.json').cases) {
    const u8 = bytes(c.hex);
    const h = pictureHeader(u8);
    assert.deepEqual([h.key, h.h264, h.light, h.ch, h.w, h.h], [c.key, c.h264, c.light, c.ch, c.w, c.h], c.name);
    if (c.h264) {
      assert.equal(h.count, c.stamp, c.name);
      assert.equal(h264Codec(u8.subarray(8)), c.codec, c.name);
      continue;
    }
    const tiles = pictureTiles(u8);
    if (c.tiles === null) { assert.equal(tiles, null, c.name); continue; }
    assert.deepEqual(tiles.map((t) => ({ x: t.x, y: t.y, w: t.w, h: t.h, jpeg: Buffer.from(t.jpeg).toString('hex') })), c.tiles, c.name);
  }
});

test('talk and camera frames match the layouts', () => {
  const f = fixture('page-frames.json');
  for (const c of f.talk) {
    // Samples that round-trip through tanh with gain 1 give the fixture's integers.
    const xs = c.samples.map((s) => Math.atanh(Math.max(-0.99999, Math.min(0.99999, s / 32767))));
    const got = Buffer.from(talkFrame(xs, c.rate, 1));
    const want = bytes(c.hex);
    assert.equal(got.subarray(0, 8).toString('hex'), Buffer.from(want.subarray(0, 8)).toString('hex'), c.name);
    const dv = new DataView(want.buffer);
    c.samples.forEach((s, i) => assert.ok(Math.abs(got.readInt16LE(8 + i * 2) - dv.getInt16(8 + i * 2, true)) <= 1, c.name));
  }
  for (const c of f.camera) {
    assert.equal(Buffer.from(cameraFrame(c.jpeg ? bytes(c.jpeg) : null)).toString('hex'), c.hex, c.name);
  }
});

test('the fixture files are what their generator writes', async () => {
  const { fixtureFiles } = await import('../fixtures/make.mjs');
  const { readFileSync } = await import('node:fs');
  for (const [file, text] of Object.entries(fixtureFiles())) {
    assert.equal(readFileSync(new URL(`../fixtures/${file}`, import.meta.url), 'utf8'), text, file);
  }
});
