// Recording what chromium plays into a PulseAudio null sink, and measuring it. Buffers are
// interleaved stereo 32-bit float at 48 kHz, as record() returns them.
import { spawn } from 'node:child_process';
import { waitUntil } from './browser.mjs';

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
