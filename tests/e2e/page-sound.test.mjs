// What a listener hears from the real stream server: rv-ingest feeds a 440 Hz tone at
// 48 kHz and 44.1 kHz, Chromium plays the listener page into a null sink of this file's
// own and parec records it. The worklet engine (a secure page: 127.0.0.1, and once over
// https through a TLS proxy) in all four formats; the classic engine (plain http under a
// host name) in the three PCM formats, where AAC is refused. One browser plays at a time.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { connect } from 'node:net';
import { createServer } from 'node:tls';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { power, recordWhen, rms } from './lib/audio.mjs';
import { launch, mediaFlags, waitUntil } from './lib/browser.mjs';
import { startTestHost, testHostBuilt, TESTHOST } from './lib/testhost.mjs';
import { AAC_CODEC_FRAMES } from '../../app/page/src/quality.mjs';

const INGEST = join(TESTHOST, '..', '..', 'ingest', 'rv-ingest');
const skip = !process.env.PULSE_SERVER ? 'no PulseAudio daemon (PULSE_SERVER)'
  : !(testHostBuilt() && existsSync(INGEST)) ? 'test host or rv-ingest not built' : false;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const HZ = 440;
const FLAGS = { f32: 0, s24: 0x100, s16: 0x200, aac: 0x400 };

let sink, mod, browser, close, work;

before(async () => {
  if (skip) return;
  sink = `rvpagesnd${process.pid}`;
  mod = execFileSync('pactl', ['load-module', 'module-null-sink', `sink_name=${sink}`, 'rate=48000']).toString().trim();
  // The fake microphone plays a 660 Hz tone, apart from the studio's 440 Hz.
  work = mkdtempSync(join(tmpdir(), 'rv-pagesnd-'));
  execFileSync('sox', ['-q', '-n', '-r', '48000', '-c', '1', '-b', '16', join(work, 'mic.wav'), 'synth', '20', 'sine', '660', 'vol', '0.5']);
  ({ browser, close } = await launch({
    audible: true,
    env: { PULSE_SINK: sink },
    args: ['--host-resolver-rules=MAP studio.test 127.0.0.1', '--ignore-certificate-errors', ...mediaFlags(join(work, 'mic.wav'))],
  }));
});

after(async () => {
  await close?.();
  if (mod) execFileSync('pactl', ['unload-module', mod]);
  if (work) rmSync(work, { recursive: true, force: true });
});




// The tone's own frequency carries far more power than its neighbours a semitone off,
// where a wrong rate anywhere on the way would put it.
function assertPitch(buf, what, hz = HZ, floor = 0.05) {
  const p = power(buf, hz), low = power(buf, hz / 1.06), high = power(buf, hz * 1.06);
  assert.ok(rms(buf) > floor, `${what}: silent (rms ${rms(buf)})`);
  assert.ok(p > 50 * low && p > 50 * high, `${what}: ${hz} Hz ${p}, below ${low}, above ${high}`);
}

// Half a second from the moment the sound is heard. A busy machine can drop a few ms of sound
// mid-recording, which smears the spectrum: take up to three recordings and hold the last one
// to the rule.
async function assertPitchHeard(what, hz = HZ, floor = 0.05) {
  for (let attempt = 1; ; attempt++) {
    const buf = await recordWhen(sink, 0.5, (w) => rms(w) > floor, { what });
    try {
      assertPitch(buf, what, hz, floor);
      return;
    } catch (e) {
      if (attempt >= 3) throw e;
    }
  }
}

// The studio: a test host fed a long tone at `rate` over the ingest port.
async function studio(rate) {
  const host = await startTestHost();
  let proc;
  const feed = (r) => {
    proc?.kill('SIGTERM');
    proc = spawn(INGEST, ['--port', String(host.ingestPort), '--rate', String(r)], { stdio: ['pipe', 'ignore', 'ignore'] });
    proc.stdin.on('error', () => {});
    proc.stdin.write(`tone ${HZ} 600 0.4\n`);
  };
  feed(rate);
  return {
    host,
    feed,
    async stop() {
      proc.kill('SIGTERM');
      assert.equal((await host.stop()).code, 0);
    },
  };
}

// A listening page; `flags` follows the newest sound block's format bits. init: a script
// the page runs before its own.
async function listen(url, rate, engine, init) {
  const context = await browser.newContext();
  const page = await context.newPage();
  if (init) await page.addInitScript(init);
  const errors = [];
  const seen = { flags: -1, asked: [] };
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('websocket', (ws) => {
    ws.on('framereceived', (f) => {
      if (typeof f.payload !== 'string' && f.payload.length >= 16) seen.flags = f.payload.readUInt32LE(4) & 0x700;
    });
    ws.on('framesent', (f) => {
      if (typeof f.payload !== 'string') return;
      const m = JSON.parse(f.payload);
      if (m.type === 'format') seen.asked.push(m.value);
    });
  });
  await page.goto(url);
  await waitUntil(async () => (await page.textContent('#pillT')) === 'Ready', 10000, 'Ready');
  await page.click('#orb');
  await waitUntil(async () => (await page.textContent('#pillT')) === 'Live', 10000, 'Live');
  await waitUntil(async () => (await page.textContent('#diag').catch(() => '')).includes(`engine ${engine}`), 5000, engine);
  await waitUntil(async () => (await page.textContent('#diag')).includes(`ctx running ${rate} Hz`), 5000, `context at ${rate}`);
  assert.equal(await page.textContent('#sRate'), rate === 48000 ? '48kHz' : '44.1kHz');
  return { page, context, errors, seen };
}

// The page plays its cushion of the old format first: the wait is the page's own figure for
// that delay, not a guess.
async function choose(l, quality) {
  await l.page.click(`#quality button[data-v="${quality}"]`);
  await waitUntil(() => l.seen.flags === FLAGS[quality], 5000, `${quality} blocks`);
  await sleep(await soundDelay(l.page));
}

async function soundDelay(page) {
  return waitUntil(async () => parseInt(await page.textContent('#sSnd'), 10) || 0, 5000, 'sound delay');
}

for (const rate of [48000, 44100]) {
  test(`a ${rate / 1000} kHz tone at its pitch: four formats on the worklet, three on the classic engine`, { skip }, async () => {
    const s = await studio(rate);
    try {
      const w = await listen(`${s.host.origin}/?diag=1`, rate, 'worklet');
      assert.equal(await w.page.getAttribute('#quality button[data-v="aac"]', 'class').then((c) => /\boff\b/.test(c || '')), false);
      for (const q of ['s24', 's16', 'aac', 'f32']) {
        await choose(w, q);
        await assertPitchHeard(`worklet ${q} at ${rate}`);
      }
      assert.deepEqual(w.errors, []);
      await w.context.close();

      const c = await listen(`http://studio.test:${s.host.listenerPort}/?diag=1`, rate, 'classic');
      // AAC needs the browser's decoder, which a plain-http page does not get.
      await waitUntil(async () => /\boff\b/.test(await c.page.getAttribute('#quality button[data-v="aac"]', 'class') || ''), 3000, 'AAC off');
      for (const q of ['s24', 's16', 'f32']) {
        await choose(c, q);
        await assertPitchHeard(`classic ${q} at ${rate}`);
      }
      const asked = c.seen.asked.length;
      await c.page.click('#quality button[data-v="aac"]');
      await waitUntil(async () => (await c.page.textContent('#hint')) === 'This browser cannot play AAC. 16-bit is the lightest option here.', 3000, 'AAC note');
      assert.match(await c.page.getAttribute('#quality button[data-v="f32"]', 'class'), /\bon\b/, 'the old choice stays');
      assert.equal(c.seen.flags, FLAGS.f32);
      // The refused choice asked the studio for nothing: the next request on the socket is
      // the next real choice.
      await choose(c, 's16');
      assert.deepEqual(c.seen.asked.slice(asked), ['s16']);
      assert.deepEqual(c.errors, []);
      await c.context.close();
    } finally {
      await s.stop();
    }
  });
}

// Where a click lands, by the studio's frame counter (each block's first frame): the PCM
// blocks as they come, the AAC blocks through the browser's own decoder, each decoded frame
// marked with the block whose packet it was. Runs in the page before its scripts.
function markClicks() {
  const t = window.rvClicks = { pcm: [], aac: [] };
  let carrier = -1;
  const firstLoud = (get, n) => { for (let i = 0; i < n; i++) if (Math.abs(get(i)) > 0.25) return i; return -1; };
  const Socket = window.WebSocket;
  window.WebSocket = class extends Socket {
    constructor(...args) {
      super(...args);
      this.addEventListener('message', (e) => {
        if (!(e.data instanceof ArrayBuffer) || e.data.byteLength < 16) return;
        const dv = new DataView(e.data);
        const counter = dv.getUint32(0, true), flags = dv.getUint32(4, true);
        if (flags & 0x400) { carrier = counter; return; }
        if (flags & 0x300) return;
        const n = (e.data.byteLength - 16) >> 3;
        t.pcm.push({ counter, n, at: firstLoud((i) => dv.getFloat32(16 + i * 8, true), n) });
      });
    }
  };
  const Decoder = window.AudioDecoder;
  window.AudioDecoder = class extends Decoder {
    constructor(init) {
      const carriers = [];
      super({ ...init, output: (f) => {
        const L = new Float32Array(f.numberOfFrames);
        f.copyTo(L, { planeIndex: 0, format: 'f32-planar' });
        t.aac.push({ counter: carriers.shift(), n: f.numberOfFrames, at: firstLoud((i) => L[i], L.length) });
        init.output(f);
      } });
      this.carriers = carriers;
    }
    decode(chunk) {
      this.carriers.push(carrier);
      super.decode(chunk);
    }
  };
}

// The page's AAC term is what the codec adds to a sample's way from the studio to the
// player, counted in frames: the real encoder and the browser's real decoder, no clock.
// A sample of the studio's frame s waits for its encoder frame of 1024 to fill, for the
// encoder's look-ahead frame and for the decoder's priming frame; it comes out of the
// packet sent with the block during which that happened, at its own place in the frame.
// Landing there, at most one block later than three frames, is AAC_CODEC_FRAMES plus the
// half frame the player's smoothed fill counts.
test('AAC: a studio sample reaches the decoded stream three frames of 1024 later, the figure\'s codec term', { skip }, async () => {
  const host = await startTestHost();
  const ingest = spawn(INGEST, ['--port', String(host.ingestPort), '--rate', '48000'], { stdio: ['pipe', 'ignore', 'ignore'] });
  ingest.stdin.on('error', () => {});
  ingest.stdin.write('pace off\n');
  // Silence by the clock, and a click on the left channel when asked.
  let click = false;
  let sent = 0;
  const t0 = performance.now();
  const feed = setInterval(() => {
    const due = Math.floor(((performance.now() - t0) / 1000) * 48000);
    if (click && due > sent) {
      ingest.stdin.write('sound 48 0.9 0\n');
      sent += 48;
      click = false;
    }
    if (due > sent) ingest.stdin.write(`sound ${due - sent} 0 0\n`);
    sent = Math.max(sent, due);
  }, 5);
  const pages = [];
  try {
    const pcm = await listen(`${host.origin}/?diag=1`, 48000, 'worklet', markClicks);
    const aac = await listen(`${host.origin}/?diag=1`, 48000, 'worklet', markClicks);
    pages.push(pcm, aac);
    await aac.page.click('#quality button[data-v="aac"]');
    const clicks = (p) => p.page.evaluate(() => window.rvClicks);
    await waitUntil(async () => (await clicks(aac)).aac.length > 20, 5000, 'decoded AAC');
    // A listener whose connection backs up misses blocks, and its encoder then takes later
    // sound to finish the frame: that lands a click later, never sooner. So every click must
    // land at least that far, and one of up to three no further.
    const codec = AAC_CODEC_FRAMES + 512;
    const landings = [];
    let after = -1;
    for (let attempt = 0; attempt < 3; attempt++) {
      const heard = (x) => x.at >= 0 && x.counter + x.at > after;
      // Clicks far enough apart that no decoded frame of one is taken for the next.
      await waitUntil(async () => (await clicks(pcm)).pcm.at(-1).counter > after + 8192, 5000, 'sound after the click');
      click = true;
      await waitUntil(async () => (await clicks(pcm)).pcm.some(heard), 5000, 'the PCM click');
      const p = (await clicks(pcm)).pcm.find(heard);
      const s = p.counter + p.at;
      after = s;
      const decodedAfter = (x) => x.at >= 0 && x.counter > s;
      await waitUntil(async () => (await clicks(aac)).aac.some(decodedAfter), 5000, 'the decoded click');
      const a = (await clicks(aac)).aac.find(decodedAfter);
      assert.equal(a.n, 1024, 'one decoded frame per packet');
      await waitUntil(async () => (await clicks(pcm)).pcm.at(-1).counter >= a.counter, 5000, 'the carrying block');
      const carrier = (await clicks(pcm)).pcm.find((b) => b.counter === a.counter);
      if (!carrier) continue;  // the PCM listener missed that block
      const landed = carrier.counter + carrier.n + a.at - s;
      landings.push({ s, landed, block: carrier.n });
      assert.ok(landed >= codec, `the click of frame ${s} landed ${landed} frames later; the figure counts ${codec}`);
      if (landed < codec + carrier.n) break;
    }
    assert.ok(landings.some((x) => x.landed < codec + x.block),
      `no click landed within a block of the ${codec} frames the figure counts: ${JSON.stringify(landings)}`);
    for (const l of pages) assert.deepEqual(l.errors, []);
  } finally {
    clearInterval(feed);
    for (const l of pages) await l.context.close();
    ingest.kill('SIGTERM');
    assert.equal((await host.stop()).code, 0);
  }
});

test('a new studio rate while listening: the player is rebuilt at 44.1 kHz and the tone keeps its pitch', { skip }, async () => {
  const s = await studio(48000);
  try {
    const l = await listen(`${s.host.origin}/?diag=1`, 48000, 'worklet');
    await choose(l, 's16');
    s.feed(44100);
    await waitUntil(async () => (await l.page.textContent('#diag')).includes('ctx running 44100 Hz'), 10000, 'rebuilt at 44.1 kHz');
    await waitUntil(async () => (await l.page.textContent('#pillT')) === 'Live', 10000, 'live again');
    await waitUntil(async () => (await l.page.textContent('#sRate')) === '44.1kHz', 5000, 'rate shown as 44.1kHz');
    await assertPitchHeard('after the rate change');
    assert.deepEqual(l.errors, []);
    await l.context.close();
  } finally {
    await s.stop();
  }
});

test('over https (a TLS proxy with a self-signed certificate) the worklet plays with the internet cushion', { skip }, async () => {
  const work = mkdtempSync(join(tmpdir(), 'rv-pagetls-'));
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', join(work, 'key.pem'),
    '-out', join(work, 'cert.pem'), '-days', '1', '-subj', '/CN=127.0.0.1'], { stdio: 'ignore' });
  const s = await studio(48000);
  const socks = new Set();
  const proxy = createServer({ key: readFileSync(join(work, 'key.pem')), cert: readFileSync(join(work, 'cert.pem')) }, (down) => {
    const up = connect(s.host.listenerPort, '127.0.0.1');
    socks.add(down).add(up);
    const end = () => { down.destroy(); up.destroy(); };
    down.on('error', end).on('close', end);
    up.on('error', end).on('close', end);
    down.pipe(up).pipe(down);
  });
  await new Promise((r) => proxy.listen(0, '127.0.0.1', r));
  try {
    const l = await listen(`https://127.0.0.1:${proxy.address().port}/?diag=1`, 48000, 'worklet');
    await choose(l, 's16');
    await assertPitchHeard('https s16');
    // The cushion includes the 80 ms an internet page adds to every target.
    const delay = await waitUntil(async () => {
      const v = parseInt(await l.page.textContent('#sSnd'), 10);
      return v >= 80 ? v : 0;
    }, 5000, 'sound delay of an https page');
    assert.ok(delay < 400, `sound delay ${delay} ms`);
    assert.deepEqual(l.errors, []);
    await l.context.close();
  } finally {
    for (const x of socks) x.destroy();
    await new Promise((r) => proxy.close(r));
    await s.stop();
    rmSync(work, { recursive: true, force: true });
  }
});

test("the listener's microphone reaches the studio's voice output as talk frames", { skip }, async () => {
  // The studio's talkback plays the listeners' voices into this file's sink.
  const host = await startTestHost({ args: ['--talkback'], env: { PULSE_SINK: sink } });
  const context = await browser.newContext();
  try {
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    let talkFrames = 0;
    page.on('websocket', (ws) => ws.on('framesent', (f) => {
      if (typeof f.payload !== 'string' && f.payload.subarray(0, 4).toString() === 'TALK') talkFrames++;
    }));
    await page.goto(`${host.origin}/`);
    await waitUntil(async () => (await page.textContent('#pillT')) === 'Ready', 10000, 'Ready');
    await page.click('#orb');
    await page.waitForSelector('#talk:not([hidden])', { timeout: 5000 });
    // Listening arms Talk; with the music stopped the microphone opens by itself.
    await waitUntil(async () => (await page.textContent('#talk')) === 'Mute', 5000, 'microphone open');
    await waitUntil(() => talkFrames > 10, 5000, 'talk frames');
    await assertPitchHeard('voice', 660, 0.01);
    // Mute closes the microphone: the voice output falls silent and stays so.
    await page.click('#talk');
    await waitUntil(async () => (await page.textContent('#talk')) === 'Talk', 5000, 'disarmed');
    const quiet = await recordWhen(sink, 0.3, (w) => rms(w) < 0.005, { timeout: 5000, what: 'silence after Mute' });
    assert.ok(rms(quiet) < 0.005, `voice after Mute: rms ${rms(quiet)}`);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    assert.equal((await host.stop()).code, 0);
  }
});
