// What the listener page really plays: Chromium plays into a null sink of its own on the test
// run's PulseAudio daemon, and parec records it. Left and right carry different tones, so a
// swapped, doubled or silent channel shows; Mono mixes them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { power, recordWhen, rms } from './lib/audio.mjs';
import { launch, waitUntil } from './lib/browser.mjs';
import { startFakeStudio } from '../page/lib/fakestudio.mjs';

const skip = process.env.PULSE_SERVER ? false : 'no PulseAudio daemon (PULSE_SERVER)';
const HELLO = { type: 'hello', rate: 48000, channels: 2, host: 'studio', talk: false, screen: false, aac: false,
  talkplay: true, locked: false, view: 'screen', cam: false, shot: false, scam: false };

function block(counter, n) {
  const b = Buffer.alloc(16 + n * 8);
  b.writeUInt32LE(counter >>> 0, 0);
  b.writeUInt32LE(3, 4);
  b.writeDoubleLE(counter / 48000, 8);
  for (let i = 0; i < n; i++) {
    const t = (counter + i) / 48000;
    b.writeFloatLE(0.4 * Math.sin(2 * Math.PI * 440 * t), 16 + i * 8);
    b.writeFloatLE(0.4 * Math.sin(2 * Math.PI * 1000 * t), 20 + i * 8);
  }
  return b;
}

// How far apart left and right are, against the power of the left.
function apart(buf) {
  let diff = 0, sum = 0;
  for (let i = 0; i + 8 <= buf.length; i += 8) {
    const a = buf.readFloatLE(i), b = buf.readFloatLE(i + 4);
    diff += (a - b) ** 2;
    sum += a * a;
  }
  return sum > 0 ? diff / sum : Infinity;
}

test('the page plays both channels as sent, and mixes them in Mono', { skip }, async () => {
  const sink = `rvpage${process.pid}`;
  const mod = execFileSync('pactl', ['load-module', 'module-null-sink', `sink_name=${sink}`, 'rate=48000']).toString().trim();
  const studio = await startFakeStudio({ onConn: (c) => { if (c.path === '/ws3') c.send(HELLO); } });
  const { browser, close } = await launch({ audible: true, env: { PULSE_SINK: sink } });
  let timer;
  try {
    const page = await browser.newPage();
    await page.goto(`${studio.origin}/`);
    const c = await studio.nextConn('/ws3');
    await c.waitText((m) => m.type === 'format');
    let counter = 0;
    timer = setInterval(() => { c.sendBinary(block(counter, 1024)); counter += 1024; }, 1024 / 48);
    await page.click('#orb');
    await waitUntil(async () => (await page.textContent('#pillT')) === 'Live', 8000, 'live');
    // Measured from a tenth of a second after both tones sound, past the player's fade in.
    const stereo = await recordWhen(sink, 1, (w) => rms(w, 0) > 0.1 && rms(w, 1) > 0.1, { skip: 0.1, what: 'both tones' });
    const l = { rms: rms(stereo, 0), a: power(stereo, 440, 48000, 0), b: power(stereo, 1000, 48000, 0) };
    const r = { rms: rms(stereo, 1), a: power(stereo, 440, 48000, 1), b: power(stereo, 1000, 48000, 1) };
    assert.ok(l.rms > 0.1 && l.a > 100 * l.b, `left ${JSON.stringify(l)}`);
    assert.ok(r.rms > 0.1 && r.b > 100 * r.a, `right ${JSON.stringify(r)}`);

    // Stereo sound already in the cushion plays out first: the second measured starts once
    // both channels carry the same sound.
    await page.click('#mono');
    const mono = await recordWhen(sink, 1, (w) => rms(w, 0) > 0.1 && apart(w) < 1e-6, { what: 'Mono' });
    assert.ok(rms(mono, 0) > 0.1 && apart(mono) < 1e-6, `mono channels differ: ${apart(mono)}`);
  } finally {
    clearInterval(timer);
    await close();
    await studio.stop();
    execFileSync('pactl', ['unload-module', mod]);
  }
});
