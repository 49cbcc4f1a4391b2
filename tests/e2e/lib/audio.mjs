// Recording what chromium plays into a PulseAudio null sink, and measuring it. Buffers are
// interleaved stereo 32-bit float at 48 kHz, as record() returns them.
import { spawn } from 'node:child_process';
import { launch, waitUntil } from './browser.mjs';

// Records `seconds` of the sink's output (parec may take a while to start).
export async function record(sink, seconds) {
  const rec = spawn('parec', [`--device=${sink}.monitor`, '--format=float32le', '--rate=48000', '--channels=2', '--latency-msec=20']);
  const chunks = [];
  let bytes = 0;
  rec.stdout.on('data', (d) => { chunks.push(d); bytes += d.length; });
  await waitUntil(() => bytes >= seconds * 48000 * 8, 10000 + seconds * 1000, 'recording');
  rec.kill('SIGTERM');
  await new Promise((r) => rec.on('exit', r));
  return Buffer.concat(chunks).subarray(0, Math.floor(seconds * 48000) * 8);
}

// Records `seconds` of the sink's output from the first tenth of a second for which `ready`
// holds (it gets that window): a recording that waits for the sound it means to measure (the
// page starting to play, Mono taking effect, a voice falling silent) instead of a guessed time.
// With `skip`, the recording starts that many seconds after the first ready window.
export async function recordWhen(sink, seconds, ready, { timeout = 10000, skip = 0, what = 'sound' } = {}) {
  const rec = spawn('parec', [`--device=${sink}.monitor`, '--format=float32le', '--rate=48000', '--channels=2', '--latency-msec=20']);
  const step = 4800 * 8;
  const want = Math.floor(seconds * 48000) * 8;
  let buf = Buffer.alloc(0), scanned = 0, start = -1, failed = null;
  const done = new Promise((resolve) => {
    rec.stdout.on('data', (d) => {
      buf = Buffer.concat([buf, d]);
      for (; start < 0 && scanned + step <= buf.length; scanned += step) {
        try {
          if (ready(buf.subarray(scanned, scanned + step))) start = scanned + Math.floor(skip * 48000) * 8;
        } catch (e) { failed = e; resolve(); return; }
      }
      if (start >= 0 && buf.length >= start + want) resolve();
    });
  });
  let timer;
  const late = new Promise((resolve) => { timer = setTimeout(resolve, timeout); });
  await Promise.race([done, late]);
  clearTimeout(timer);
  rec.kill('SIGTERM');
  await new Promise((r) => rec.on('exit', r));
  if (failed) throw failed;
  if (start < 0 || buf.length < start + want) {
    throw new Error(`no ${what} within ${timeout} ms (rms of the last tenth ${buf.length >= step ? rms(buf.subarray(buf.length - step)) : '-'})`);
  }
  return buf.subarray(start, start + want);
}

// Power of one channel at a frequency (Goertzel).
export function power(buf, hz, rate = 48000, ch = 0) {
  const n = Math.floor(buf.length / 8);
  const k = 2 * Math.cos((2 * Math.PI * hz) / rate);
  let s1 = 0, s2 = 0;
  for (let i = 0; i < n; i++) {
    const s0 = buf.readFloatLE(i * 8 + ch * 4) + k * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return (s1 * s1 + s2 * s2 - k * s1 * s2) / (n * n);
}

export function rms(buf, ch = 0) {
  const n = Math.floor(buf.length / 8);
  let sum = 0;
  for (let i = 0; i < n; i++) sum += buf.readFloatLE(i * 8 + ch * 4) ** 2;
  return Math.sqrt(sum / Math.max(n, 1));
}

// The loudest second (48000 stereo float frames) of a recording, looked for in steps of 0.1 s:
// a test tone that plays only part of the time is judged where it plays.
export function loudestSecond(played) {
  let best = null;
  for (let at = 0; at + 48000 * 8 <= played.length; at += 4800 * 8) {
    const part = played.subarray(at, at + 48000 * 8);
    if (!best || rms(part) > rms(best)) best = part;
  }
  return best;
}

// Asserts that the loudest second of a recording carries the tone: audible, and its own
// frequency `margin` times stronger than its neighbours a semitone off.
export function assertTone(played, hz, { margin = 10, what = 'the tone' } = {}) {
  const best = loudestSecond(played);
  const p = power(best, hz), low = power(best, hz / 1.06), high = power(best, hz * 1.06);
  if (!(rms(best) > 0.02)) throw new Error(`${what}: silent (rms ${rms(best)})`);
  if (!(p > margin * low && p > margin * high)) throw new Error(`${what}: ${hz} Hz ${p}, below ${low}, above ${high}`);
}

// A listener opens `url` in a browser that plays into `sink`, taps to listen, and must hear
// the tone once the page is live; the browser is closed either way.
export async function hearTone(url, sink, hz, opts) {
  const { browser, close } = await launch({ audible: true, env: { PULSE_SINK: sink } });
  try {
    const page = await browser.newPage();
    await page.goto(url);
    await page.click('#orb');
    await waitUntil(async () => (await page.textContent('#pillT')) === 'Live', 15000, 'live');
    assertTone(await record(sink, 3), hz, opts);
  } finally {
    await close();
  }
}
