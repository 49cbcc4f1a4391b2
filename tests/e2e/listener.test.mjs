// The listener's main road in real Chromium pages against the test host: sound blocks in
// every format from a tone fed over ingest (AAC through the browser's own AudioDecoder),
// chat, names, reactions and A/B between two pages, a fake microphone heard by another
// page and not by itself, mutes and talk-over-play, and a fake camera as a peer camera.
// Page-agnostic: each page loads "/" for its origin, then opens its own WebSockets.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launch, mediaFlags, waitUntil } from './lib/browser.mjs';
import { startTestHost, testHostBuilt, TESTHOST } from './lib/testhost.mjs';

const INGEST = join(TESTHOST, '..', '..', 'ingest', 'rv-ingest');
const skip = testHostBuilt() && existsSync(INGEST) ? false : `test host or rv-ingest not built (${TESTHOST})`;

let host;
let browser;
let micBrowser;
let work;
const ingests = new Set();

// rv-ingest as the studio's sound source; lines it prints are kept.
function ingest(args = []) {
  const proc = spawn(INGEST, ['--port', String(host.ingestPort), ...args], { stdio: ['pipe', 'pipe', 'pipe'] });
  ingests.add(proc);
  const lines = [];
  proc.stdout.on('data', (d) => lines.push(...String(d).split('\n')));
  proc.stdin.on('error', () => {});
  return {
    lines,
    send: (line) => proc.stdin.write(`${line}\n`),
    stop: () => { proc.kill('SIGTERM'); ingests.delete(proc); },
  };
}

// In-page helpers: sockets that keep what they receive, and the analysis of sound blocks.
function installHelpers() {
  window.rvl = {
    socks: [],
    open(url, first = []) {
      return new Promise((resolve, reject) => {
        const ws = new WebSocket(url);
        ws.binaryType = 'arraybuffer';
        const s = { ws, texts: [], bins: [], closed: false, keep: true };
        const index = this.socks.push(s) - 1;
        const timer = setTimeout(() => reject(new Error(`no hello on ${url}`)), 10000);
        ws.onopen = () => { for (const m of first) ws.send(m); };
        ws.onmessage = (e) => {
          if (typeof e.data !== 'string') { if (s.keep) s.bins.push(new Uint8Array(e.data)); return; }
          const m = JSON.parse(e.data);
          s.texts.push(m);
          if (m.type === 'hello' && s.you === undefined) { s.you = m.you; clearTimeout(timer); resolve(index); }
        };
        ws.onclose = () => { s.closed = true; };
      });
    },
    send(i, m) { this.socks[i].ws.send(typeof m === 'string' ? m : JSON.stringify(m)); },
    texts(i, type) { return this.socks[i].texts.filter((m) => !type || m.type === type); },
    clear(i) { this.socks[i].bins = []; },
    // Sound blocks: counters, flags and the left channel as floats.
    blocks(i) {
      const out = [];
      for (const b of this.socks[i].bins) {
        if (b.length < 16 || String.fromCharCode(b[0], b[1], b[2], b[3]) === 'PCAM') continue;
        const dv = new DataView(b.buffer, b.byteOffset, b.byteLength);
        out.push({ counter: dv.getUint32(0, true), flags: dv.getUint32(4, true), bytes: b.subarray(16) });
      }
      return out;
    },
    pcmLeft(i) {
      const left = [];
      const runs = [];
      for (const { counter, flags, bytes } of this.blocks(i)) {
        const fmt = flags & 0x700;
        const dv = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
        const per = fmt === 0 ? 8 : fmt === 0x100 ? 6 : 4;
        const n = bytes.length / per;
        for (let k = 0; k < n; k++) {
          if (fmt === 0) left.push(dv.getFloat32(k * 8, true));
          else if (fmt === 0x100) left.push(((bytes[k * 6] | (bytes[k * 6 + 1] << 8) | (bytes[k * 6 + 2] << 16)) << 8 >> 8) / 8388607);
          else left.push(dv.getInt16(k * 4, true) / 32767);
        }
        runs.push({ counter, n, fmt, flags });
      }
      return { left, runs };
    },
    async aacLeft(i) {
      const left = [];
      const dec = new AudioDecoder({
        output: (d) => { const a = new Float32Array(d.numberOfFrames); d.copyTo(a, { planeIndex: 0, format: 'f32-planar' }); left.push(...a); d.close(); },
        error: (e) => { throw e; },
      });
      dec.configure({ codec: 'mp4a.40.2', sampleRate: 48000, numberOfChannels: 2, description: new Uint8Array([0x11, 0x90]) });
      let t = 0;
      let packets = 0;
      for (const { flags, bytes } of this.blocks(i)) {
        if ((flags & 0x700) !== 0x400) throw new Error(`not an AAC block: ${flags}`);
        for (let at = 0; at + 2 <= bytes.length;) {
          const len = bytes[at] | (bytes[at + 1] << 8);
          dec.decode(new EncodedAudioChunk({ type: 'key', timestamp: t, data: bytes.subarray(at + 2, at + 2 + len) }));
          t += 21333;
          at += 2 + len;
          packets++;
        }
      }
      await dec.flush();
      return { left, packets };
    },
    // Level (RMS) and Goertzel magnitudes at the given frequencies over the loud middle part.
    analyse(samples, freqs, rate = 48000) {
      let start = samples.findIndex((v) => Math.abs(v) > 0.01);
      if (start < 0) return { rms: 0, zeroHz: 0, mags: freqs.map(() => 0) };
      start += 4800;
      const part = samples.slice(start, start + 24000);
      let sum = 0;
      let crossings = 0;
      for (let k = 0; k < part.length; k++) {
        sum += part[k] * part[k];
        if (k && (part[k - 1] < 0) !== (part[k] < 0)) crossings++;
      }
      const mags = freqs.map((f) => {
        const w = 2 * Math.PI * f / rate;
        let s1 = 0, s2 = 0;
        for (const x of part) { const s0 = x + 2 * Math.cos(w) * s1 - s2; s2 = s1; s1 = s0; }
        return Math.sqrt(s1 * s1 + s2 * s2 - 2 * Math.cos(w) * s1 * s2) / (part.length / 2);
      });
      return { rms: Math.sqrt(sum / Math.max(1, part.length)), zeroHz: crossings / 2 / (part.length / rate), mags };
    },
  };
}

async function newPage(b = browser) {
  const page = await b.newPage();
  await page.addInitScript(installHelpers);
  await page.goto(`${host.origin}/`);
  return page;
}

const open = (page, query = '', first = []) =>
  page.evaluate(([u, f]) => window.rvl.open(u, f), [host.ws('/ws3', query), first.map((m) => JSON.stringify(m))]);
const texts = (page, i, type) => page.evaluate(([i, t]) => window.rvl.texts(i, t), [i, type]);
const sendMsg = (page, i, m) => page.evaluate(([i, m]) => window.rvl.send(i, m), [i, m]);
const you = (page, i) => page.evaluate((i) => window.rvl.socks[i].you, i);
// Two pings answered in turn: the server has taken everything sent before them and has
// finished the loop pass that took it, so whatever it answered to that is already here.
async function settled(page, i) {
  for (const t of [901, 902]) {
    await sendMsg(page, i, { type: 'ping', t });
    await waitUntil(async () => (await texts(page, i, 'ping')).some((m) => m.t === t), 5000, `ping ${t}`);
  }
}

before(async () => {
  if (skip) return;
  work = mkdtempSync(join(tmpdir(), 'rv-listener-'));
  host = await startTestHost({ receiveDirs: [join(work, 'in')], maxListeners: 40 });
  ({ browser } = await launch());
});

after(async () => {
  for (const p of ingests) p.kill('SIGKILL');
  await browser?.close();
  await micBrowser?.close();
  if (host) {
    const r = await host.stop();
    assert.equal(r.code, 0, `test host exit: ${r.stderr}`);
  }
  if (work) rmSync(work, { recursive: true, force: true });
});

test('a 1 kHz tone arrives in every format without gaps, AAC through AudioDecoder', { skip }, async () => {
  const page = await newPage();
  const formats = ['f32', 's24', 's16', 'aac'];
  const socks = [];
  for (const f of formats) socks.push(await open(page, `v=snd${f}`, [{ type: 'format', value: f }]));
  const src = ingest();
  src.send('tone 1000 2.5 0.5');
  // About two seconds of the tone (100 blocks of 1024 frames) on every socket.
  await waitUntil(() => page.evaluate((all) => all.every((i) => window.rvl.socks[i].bins.length >= 100), socks),
    10000, 'the tone on every socket');
  for (const [k, f] of formats.entries()) {
    const i = socks[k];
    if (f === 'aac') {
      const r = await page.evaluate(async (i) => {
        const { left, packets } = await window.rvl.aacLeft(i);
        return { packets, ...window.rvl.analyse(left, [1000]) };
      }, i);
      assert.ok(r.packets > 50, `AAC packets: ${r.packets}`);
      assert.ok(Math.abs(r.zeroHz - 1000) < 10, `AAC tone at ${r.zeroHz} Hz`);
      assert.ok(Math.abs(r.rms - 0.3536) < 0.03, `AAC level ${r.rms}`);
      continue;
    }
    const r = await page.evaluate((i) => {
      const { left, runs } = window.rvl.pcmLeft(i);
      let gaps = 0;
      for (let k = 1; k < runs.length; k++) if (runs[k].counter !== ((runs[k - 1].counter + runs[k - 1].n) >>> 0)) gaps++;
      return { gaps, blocks: runs.length, fmts: [...new Set(runs.map((x) => x.fmt))], playing: runs.every((x) => x.flags & 1),
        biggest: Math.max(...runs.map((x) => x.n)), ...window.rvl.analyse(left, [1000]) };
    }, i);
    const want = { f32: 0, s24: 0x100, s16: 0x200 }[f];
    assert.deepEqual(r.fmts, [want], `${f}: format bits`);
    assert.ok(r.blocks > 50, `${f}: ${r.blocks} blocks`);
    assert.equal(r.gaps, 0, `${f}: frame counters run on`);
    assert.ok(r.biggest <= 1024, `${f}: blocks of at most 1024 frames`);
    assert.ok(r.playing, `${f}: the studio plays`);
    assert.ok(Math.abs(r.zeroHz - 1000) < 5, `${f}: tone at ${r.zeroHz} Hz`);
    assert.ok(Math.abs(r.rms - 0.3536) < 0.01, `${f}: level ${r.rms}`);
  }
  src.stop();
  await page.close();
});

test('two pages chat, set names, react and switch A/B while allowed', { skip }, async () => {
  const a = await newPage();
  const b = await newPage();
  const ia = await open(a, 'v=chatA');
  const ib = await open(b, 'v=chatB');
  await sendMsg(a, ia, { type: 'name', name: 'Ann' });
  await sendMsg(a, ia, { type: 'chat', text: 'hello there' });
  await sendMsg(a, ia, { type: 'react', e: '\u{1F525}' });
  const chat = await waitUntil(async () => (await texts(b, ib, 'chat'))[0], 5000, 'chat');
  assert.deepEqual(chat, { type: 'chat', from: 'listener', name: 'Ann', text: 'hello there' });
  const react = await waitUntil(async () => (await texts(b, ib, 'react'))[0], 5000, 'reaction');
  assert.deepEqual(react, { type: 'react', e: '\u{1F525}', name: 'Ann' });
  const people = await waitUntil(async () => (await texts(b, ib, 'people')).find((m) => m.names.includes('Ann')), 5000, 'people');
  assert.ok(people.count >= 2);
  assert.equal((await texts(a, ia, 'chat')).length, 0, 'the sender gets no copy');
  await sendMsg(a, ia, { type: 'ping', t: 5 });
  assert.deepEqual(await waitUntil(async () => (await texts(a, ia, 'ping'))[0], 5000, 'echo'), { type: 'ping', t: 5 });

  // A reference source makes B ready; a listener's request switches while allowed.
  const ref = ingest(['--role', '1']);
  await waitUntil(async () => (await texts(b, ib, 'ab')).some((m) => m.ready), 5000, 'reference ready');
  await sendMsg(a, ia, { type: 'ab', b: true });
  await waitUntil(async () => (await texts(b, ib, 'ab')).some((m) => m.b === true), 5000, 'side B');
  await host.cmd('abswitch off');
  await sendMsg(a, ia, { type: 'ab', b: false });
  await settled(a, ia);
  assert.equal((await texts(a, ia, 'ab')).at(-1).b, true, 'a locked switch ignores the listener');
  await host.cmd('abswitch on');
  // Leave the studio on side A for the tests that follow.
  await sendMsg(a, ia, { type: 'ab', b: false });
  await waitUntil(async () => (await texts(b, ib, 'ab')).at(-1)?.b === false, 5000, 'side A again');
  ref.stop();
  await a.close();
  await b.close();
});

test('a fake microphone is heard by another page, not by itself; mutes and talk-over-play hold', { skip }, async () => {
  const wav = join(work, 'voice.wav');
  execFileSync('sox', ['-n', '-r', '48000', '-c', '1', '-b', '16', wav, 'synth', '4', 'sine', '440', 'vol', '0.5']);
  ({ browser: micBrowser } = await launch({ args: mediaFlags(wav) }));
  const talker = await newPage(micBrowser);
  const ear = await newPage();
  const it = await open(talker, 'v=talker', [{ type: 'format', value: 'f32' }]);
  const ie = await open(ear, 'v=ear', [{ type: 'format', value: 'f32' }]);
  await talker.evaluate(async (i) => {
    const stream = await navigator.mediaDevices.getUserMedia({ audio: { echoCancellation: false, noiseSuppression: false, autoGainControl: false } });
    const ctx = new AudioContext({ sampleRate: 48000 });
    await ctx.resume();
    const proc = ctx.createScriptProcessor(2048, 1, 1);
    ctx.createMediaStreamSource(stream).connect(proc);
    proc.connect(ctx.destination);
    proc.onaudioprocess = (e) => {
      const x = e.inputBuffer.getChannelData(0);
      const dv = new DataView(new ArrayBuffer(8 + x.length * 2));
      [84, 65, 76, 75].forEach((c, k) => dv.setUint8(k, c));
      dv.setUint32(4, ctx.sampleRate, true);
      for (let k = 0; k < x.length; k++) dv.setInt16(8 + 2 * k, Math.max(-32768, Math.min(32767, Math.round(x[k] * 32767))), true);
      window.rvl.socks[i].ws.send(dv.buffer);
    };
    window.rvKeep = [stream, ctx, proc];
  }, it);
  const measure = async (page, i) => page.evaluate((i) => {
    const { left } = window.rvl.pcmLeft(i);
    window.rvl.clear(i);
    return { n: left.length, ...window.rvl.analyse(left, [440, 1000]) };
  }, i);
  // The fake microphone takes a while to start on a busy machine: wait for half a second of
  // voice rather than for a fixed time; what came before the voice is measured away.
  let heard;
  await waitUntil(async () => {
    if (!await ear.evaluate((i) => window.rvl.pcmLeft(i).left.length > 24000, ie)) return false;
    heard = await measure(ear, ie);
    return heard.mags[0] > 0.1;
  }, 15000, 'voice at the other page').catch(() => {});
  assert.ok(heard?.n > 24000, `blocks of silence carry the voice: ${heard?.n} frames`);
  assert.ok(heard.mags[0] > 0.1, `440 Hz heard by the other page: ${heard.mags}`);
  const own = await measure(talker, it);
  assert.ok(own.mags[0] < 0.01 && own.rms < 0.01, `not in its own sound: ${JSON.stringify(own)}`);

  // The studio mutes the talker: it is told, and the voice stops reaching anyone.
  const talkerId = await you(talker, it);
  const ctl = ingest();
  ctl.send(`mute ${talkerId} 1`);
  await waitUntil(async () => (await texts(talker, it, 'muted')).some((m) => m.on === true), 5000, 'muted');
  // Sound already in the ear's cushion drains first; then 800 ms of what it hears is measured.
  await new Promise((r) => setTimeout(r, 700));
  await measure(ear, ie);
  await new Promise((r) => setTimeout(r, 800));
  const muted = await measure(ear, ie);
  assert.ok(muted.mags[0] < 0.01, `a muted voice is not heard: ${muted.mags}`);
  ctl.send(`mute ${talkerId} 0`);

  // Talk over play off: while the studio plays, the voice is dropped.
  ctl.send('talk 2');
  await waitUntil(async () => (await texts(ear, ie, 'talkplay')).some((m) => m.on === false), 5000, 'talkplay off');
  ctl.send('tone 1000 2 0.3');
  // As above: the cushion drains, then a second of what the ear hears is measured.
  await new Promise((r) => setTimeout(r, 600));
  await measure(ear, ie);
  await new Promise((r) => setTimeout(r, 1000));
  const playing = await measure(ear, ie);
  assert.ok(playing.mags[1] > 0.1, `the studio is heard: ${playing.mags} ${ctl.lines.slice(-20).join('|')}`);
  assert.ok(playing.mags[0] < 0.01, `no voice over the music: ${playing.mags}`);
  ctl.send('talk 3');
  ctl.stop();
  await talker.close();
  await ear.close();
});

test('a fake camera reaches the other page as a peer camera, and off at once', { skip }, async () => {
  if (!micBrowser) ({ browser: micBrowser } = await launch({ args: mediaFlags() }));
  const owner = await newPage(micBrowser);
  const peer = await newPage();
  const io = await open(owner, 'v=camowner');
  const ip = await open(peer, 'v=campeer');
  const id = await you(owner, io);
  await owner.evaluate(async (i) => {
    const stream = await navigator.mediaDevices.getUserMedia({ video: { width: 320, height: 240 } });
    const video = document.createElement('video');
    video.muted = true;
    video.srcObject = stream;
    await video.play();
    const canvas = document.createElement('canvas');
    canvas.width = 320;
    canvas.height = 240;
    canvas.getContext('2d').drawImage(video, 0, 0, 320, 240);
    const jpeg = new Uint8Array(await (await new Promise((r) => canvas.toBlob(r, 'image/jpeg', 0.7))).arrayBuffer());
    const frame = new Uint8Array(4 + jpeg.length);
    frame.set([86, 73, 68, 69]);
    frame.set(jpeg, 4);
    window.rvl.socks[i].ws.send(frame);
    stream.getTracks().forEach((t) => t.stop());
  }, io);
  // The camera goes off once the other page has its picture.
  const camsAt = (n) => peer.evaluate(([i, n]) => {
    const out = [];
    for (const b of window.rvl.socks[i].bins) {
      if (String.fromCharCode(b[0], b[1], b[2], b[3]) !== 'PCAM') continue;
      const dv = new DataView(b.buffer, b.byteOffset);
      const len = b[8];
      out.push({ id: dv.getUint32(4, true), jpeg: b.length - 9 - len, start: [b[9 + len], b[10 + len]] });
    }
    return out.length >= n ? out : null;
  }, [ip, n]);
  await waitUntil(() => camsAt(1), 5000, 'the peer camera');
  await owner.evaluate((i) => window.rvl.socks[i].ws.send(new Uint8Array([86, 73, 68, 69])), io);
  const cams = await waitUntil(() => camsAt(2), 5000, 'peer camera off');
  assert.equal(cams[0].id, id);
  assert.ok(cams[0].jpeg > 1000);
  assert.deepEqual(cams[0].start, [0xff, 0xd8]);
  assert.equal(cams[1].jpeg, 0, 'camera off');
  const ownCams = await owner.evaluate((i) => window.rvl.socks[i].bins.filter((b) => b[0] === 80 && b[1] === 67).length, io);
  assert.equal(ownCams, 0, 'the owner does not get its own picture');
  await owner.close();
  await peer.close();
});

test('pictures reach screen connections by variant, keys first, within the budget', { skip }, async () => {
  const page = await newPage();
  const open = (query) => page.evaluate((u) => new Promise((resolve, reject) => {
    const ws = new WebSocket(u);
    ws.binaryType = 'arraybuffer';
    const s = { frames: [], states: [] };
    ws.onmessage = (e) => {
      if (typeof e.data === 'string') { s.states.push(JSON.parse(e.data)); return; }
      const b = new Uint8Array(e.data);
      s.frames.push({ flags: b[0], ch: b[1], size: b.length });
    };
    ws.onopen = () => resolve((window.rvScreens ||= []).push(s) - 1);
    ws.onerror = reject;
  }), host.ws('/ws3/screen', query));
  const full = await open('v=pf&h=1');
  const light = await open('v=pl&h=1&lo=1');
  const tiles = await open('v=pj');
  for (const line of ['picture 0 h264 0', 'picture 0 h264 1', 'picture 0 h264 0', 'picture 0 light 1',
    'picture 1 jpeg 1 300000', 'picture 1 jpeg 0 200000', 'picture 1 jpeg 0 100', 'picture 0 jpeg 0']) {
    await host.cmd(line);
  }
  // A window: a picture the budget or a missing key holds back leaves no trace to wait on.
  await new Promise((r) => setTimeout(r, 500));
  const got = await page.evaluate(() => window.rvScreens.map((s) => s.frames));
  assert.deepEqual(got[full].map((f) => f.flags), [0x5, 0x4], 'no delta before the first key');
  assert.deepEqual(got[light].map((f) => f.flags), [0xd], 'the light variant only');
  // The 300000-byte key opens the window; 200000 more exceed the 409600 budget, and then a
  // delta must wait for the next key of its channel. Channel 0 still needs its own key.
  assert.deepEqual(got[tiles].map((f) => [f.flags, f.ch, f.size]), [[0x1, 1, 300008]]);
  const states = await page.evaluate(() => window.rvScreens[0].states);
  assert.deepEqual(states.slice(0, 2), [{ type: 'screen', state: 0, ch: 0 }, { type: 'screen', state: 0, ch: 1 }]);
  await page.close();
});

test('signed out: the hello says locked, no sound flows, pictures and uploads are refused', { skip }, async () => {
  const page = await newPage();
  const i = await open(page, 'v=locked', [{ type: 'format', value: 'f32' }]);
  await host.cmd('signout');
  try {
    const hello = await waitUntil(async () => (await texts(page, i, 'hello')).find((m) => m.locked), 5000, 'locked hello');
    assert.equal(hello.aac, false);
    assert.equal(hello.talk, false);
    // Blocks sent before the locked hello arrive before it; from here on none may come.
    await page.evaluate((i) => window.rvl.clear(i), i);
    await sendMsg(page, i, { type: 'format', value: 'f32' });
    const src = ingest();
    src.send('tone 1000 0.5 0.5');
    // A window as long as the tone and more: sound that is not sent leaves no trace to wait on.
    await new Promise((r) => setTimeout(r, 800));
    src.stop();
    assert.equal(await page.evaluate((i) => window.rvl.blocks(i).length, i), 0, 'no sound while signed out');
    const refused = (path) => page.evaluate((u) => new Promise((resolve) => {
      const ws = new WebSocket(u);
      ws.onopen = () => resolve(false);
      ws.onclose = () => resolve(true);
    }), host.ws(path));
    assert.equal(await refused('/ws3/screen'), true, 'screen refused');
    assert.equal(await refused('/ws3/up'), true, 'upload refused');
  } finally {
    await host.cmd('signin');
  }
  await page.close();
});
