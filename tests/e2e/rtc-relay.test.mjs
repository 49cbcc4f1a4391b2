// Listener calls that the relay terminates, through the whole chain in a network namespace
// (accounts stand-in, test host, relay with its WebRTC port, agent) with Chromium calling over
// the listener's main connection as the page does: the fake microphone reaches the studio and
// another listener hears it, studio pictures arrive as decoded H.264 with dropped packets
// resent on the browser's NACKs, an offer before the studio's "hello" is refused, and a closed
// peer connection ends the call at the relay and at the studio.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { mediaFlags, waitUntil } from './lib/browser.mjs';
import { ctlTextReader, rtcRigSkip, startRtcRig } from './lib/rtcrig.mjs';

const skip = rtcRigSkip();
// Every 15th picture packet is left out the first time; the browser asks for it again.
const DROP_EVERY = 15;
const TONE = 440;

let rig, browser, work, tap;

before(async () => {
  if (skip) return;
  work = mkdtempSync(join(tmpdir(), 'rv-rtc-relay-'));
  const wav = join(work, 'voice.wav');
  execFileSync('sox', ['-n', '-r', '48000', '-c', '1', '-b', '16', wav, 'synth', '60', 'sine', String(TONE), 'vol', '0.5']);
  rig = await startRtcRig({ relayEnv: { RVRELAY_TEST_DROP_VIDEO: String(DROP_EVERY) }, tapStudio: true });
  tap = rig.tap;
  ({ browser } = await rig.ns.launch({ args: mediaFlags(wav) }));
});

after(async () => {
  await browser?.close();
  await rig?.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

// In-page helpers: listener sockets that keep what they receive, a call made like the page's
// (audio sendrecv, two receive-only video sections, the offer over the main connection), and
// the analysis of f32 sound blocks.
function helpers() {
  window.rv = {
    socks: [],
    open(url, first = []) {
      const ws = new WebSocket(url);
      ws.binaryType = 'arraybuffer';
      const s = { ws, texts: [], bins: [], closed: false };
      ws.onopen = () => { for (const m of first) ws.send(JSON.stringify(m)); };
      ws.onmessage = (e) => {
        if (typeof e.data !== 'string') { s.bins.push(new Uint8Array(e.data)); return; }
        const m = JSON.parse(e.data);
        s.texts.push(m);
        if (m.type === 'rtc-answer' && s.pc) s.pc.setRemoteDescription({ type: 'answer', sdp: m.sdp }).catch((err) => { s.error = String(err); });
      };
      ws.onclose = () => { s.closed = true; };
      return this.socks.push(s) - 1;
    },
    send(i, m) { this.socks[i].ws.send(JSON.stringify(m)); },
    texts(i, type) { return this.socks[i].texts.filter((m) => !type || m.type === type); },
    // The page's offer: the microphone sendrecv (unless pictures only) and two receive-only
    // video sections.
    async offer(s = {}, picturesOnly = false) {
      const pc = new RTCPeerConnection();
      s.pc = pc;
      if (!picturesOnly) {
        const mic = await navigator.mediaDevices.getUserMedia({ audio: { echoCancellation: false, noiseSuppression: false, autoGainControl: false } });
        pc.addTransceiver(mic.getAudioTracks()[0], { direction: 'sendrecv', streams: [mic] });
      }
      pc.addTransceiver('video', { direction: 'recvonly' });
      pc.addTransceiver('video', { direction: 'recvonly' });
      await pc.setLocalDescription(await pc.createOffer());
      await new Promise((r) => {
        if (pc.iceGatheringState === 'complete') return r();
        pc.onicegatheringstatechange = () => pc.iceGatheringState === 'complete' && r();
        setTimeout(r, 2000);
      });
      return pc.localDescription.sdp;
    },
    async call(i, picturesOnly = false) {
      const s = this.socks[i];
      s.old = s.pc;
      s.ws.send(JSON.stringify({ type: 'rtc-offer', sdp: await this.offer(s, picturesOnly) }));
    },
    state(i) { const s = this.socks[i]; return { pc: s.pc?.connectionState, error: s.error, closed: s.closed }; },
    async stats(i) {
      const out = { audioIn: 0, audioOut: 0, video: [] };
      for (const r of (await this.socks[i].pc.getStats()).values()) {
        if (r.type === 'inbound-rtp' && r.kind === 'audio') out.audioIn += r.packetsReceived;
        if (r.type === 'outbound-rtp' && r.kind === 'audio') out.audioOut += r.packetsSent;
        if (r.type === 'inbound-rtp' && r.kind === 'video') {
          out.video.push({ mid: r.mid, frames: r.framesDecoded || 0, nacks: r.nackCount || 0, lost: r.packetsLost || 0 });
        }
      }
      out.video.sort((a, b) => Number(a.mid) - Number(b.mid));
      return out;
    },
    // The colours at four points of the screen track's current picture (as fractions of its size).
    async pixels(i, points) {
      const s = this.socks[i];
      if (!s.video) {
        s.video = document.createElement('video');
        s.video.muted = true;
        s.video.playsInline = true;
        s.video.srcObject = new MediaStream([s.pc.getTransceivers()[1].receiver.track]);
        document.body.append(s.video);
        await s.video.play().catch(() => {});
      }
      const v = s.video;
      if (!v.videoWidth) return null;
      const c = document.createElement('canvas');
      c.width = v.videoWidth;
      c.height = v.videoHeight;
      const g = c.getContext('2d');
      g.drawImage(v, 0, 0);
      return points.map(([x, y]) => Array.from(g.getImageData(Math.floor(x * c.width), Math.floor(y * c.height), 1, 1).data.slice(0, 3)));
    },
    clear(i) { this.socks[i].bins = []; },
    // The left channel of the f32 sound blocks received, and its level at a frequency.
    tone(i, freq) {
      const left = [];
      for (const b of this.socks[i].bins) {
        if (b.length < 16 || String.fromCharCode(b[0], b[1], b[2], b[3]) === 'PCAM') continue;
        const dv = new DataView(b.buffer, b.byteOffset, b.byteLength);
        if ((dv.getUint32(4, true) & 0x700) !== 0) continue;
        for (let k = 16; k + 8 <= b.length; k += 8) left.push(dv.getFloat32(k, true));
      }
      const part = left.slice(-24000);
      const w = 2 * Math.PI * freq / 48000;
      let s1 = 0, s2 = 0;
      for (const x of part) { const s0 = x + 2 * Math.cos(w) * s1 - s2; s2 = s1; s1 = s0; }
      return { n: left.length, mag: Math.sqrt(Math.max(0, s1 * s1 + s2 * s2 - 2 * Math.cos(w) * s1 * s2)) / (part.length / 2 || 1) };
    },
  };
}

async function newPage() {
  const page = await browser.newPage();
  // A document of the link's own origin (a secure context) without the listener page's
  // scripts: the relay's statistics. (A page made up by request routing loses its sockets.)
  await page.goto(`${new URL(rig.link).origin}/stats?key=${rig.ownerKey}`);
  await page.evaluate(helpers);
  return page;
}

function wsUrl(pk = rig.pk) {
  const u = new URL(rig.link);
  return `ws://${u.host}${u.pathname}/ws3?k=${rig.shareToken}&pk=${pk}`;
}

const texts = (page, i, type) => page.evaluate(([i, t]) => window.rv.texts(i, t), [i, type]);
const hasText = async (page, i, type) => (await texts(page, i, type)).length > 0;

// A ping through the relay to the studio and back: the relay passes it to the studio after
// everything it told the studio before, and the studio's echo reaches the page after
// everything the relay told the page before. What was going to come has come.
let pings = 0;
async function roundTrip(page, i) {
  const m = { type: 'ping', t: ++pings };
  await page.evaluate(([j, msg]) => window.rv.send(j, msg), [i, m]);
  await waitUntil(async () => (await texts(page, i, 'ping')).some((x) => x.t === m.t), 10000, 'the ping back');
  await waitUntil(() => tap.count(JSON.stringify(m)) === 1, 5000, 'the ping at the studio');
}

test('an offer before the studio greets the listener gets rtc-down', { skip, timeout: 60000 }, async () => {
  const page = await newPage();
  // A real offer, which the relay would answer after the studio's hello.
  const offer = { type: 'rtc-offer', sdp: await page.evaluate(() => window.rv.offer()) };
  // The studio's hello is kept back at the tap until the relay has answered the offer.
  await tap.hold();
  let i;
  try {
    i = await page.evaluate(([u, m]) => window.rv.open(u, [m]), [wsUrl(), offer]);
    await waitUntil(() => hasText(page, i, 'rtc-down'), 10000, 'rtc-down');
  } finally {
    await tap.release();
  }
  await waitUntil(() => hasText(page, i, 'hello'), 10000, 'the hello once let through');
  const got = (await texts(page, i)).map((m) => m.type);
  assert.ok(got.indexOf('rtc-down') < got.indexOf('hello') && !got.includes('rtc-answer'), JSON.stringify(got));
  await page.close();
});

test('a call: voice both ways, another listener hears the microphone, pictures decode and lost packets come again', { skip, timeout: 120000 }, async () => {
  const ear = await newPage();
  const e = await ear.evaluate((u) => window.rv.open(u, [{ type: 'format', value: 'f32' }]), wsUrl());
  await waitUntil(() => hasText(ear, e, 'hello'), 10000, 'hello for the other listener');

  const caller = await newPage();
  const c = await caller.evaluate((u) => window.rv.open(u), wsUrl());
  await waitUntil(() => hasText(caller, c, 'hello'), 10000, 'hello for the caller');
  await caller.evaluate((i) => window.rv.call(i), c);
  await waitUntil(() => hasText(caller, c, 'rtc-answer'), 10000, 'the answer');
  await waitUntil(async () => (await caller.evaluate((i) => window.rv.state(i), c)).pc === 'connected', 15000, 'the call to connect');
  await tap.until((t) => t === '{"type":"rtc","on":true}', 10000, 'the studio told the call is up');

  // The microphone is mixed for the other listener.
  await ear.evaluate((i) => window.rv.clear(i), e);
  await waitUntil(async () => (await ear.evaluate(([i, f]) => window.rv.tone(i, f), [e, TONE])).mag > 0.05, 15000,
    'the caller heard by the other listener');
  // The studio's voice mix for the caller comes back over the call (the other listener is
  // silent, so the studio encodes silence) while the microphone goes out.
  const audio = await waitUntil(async () => {
    const s = await caller.evaluate((i) => window.rv.stats(i), c);
    return s.audioIn > 20 && s.audioOut > 20 && s;
  }, 15000, 'voice packets both ways');
  assert.ok(audio.audioIn > 20, JSON.stringify(audio));

  // Pictures over the call.
  await caller.evaluate((i) => window.rv.send(i, { type: 'rtc-video', on: true }), c);
  await rig.host.cmd('testpicture 0 quad 40');
  const first = await waitUntil(async () => {
    const s = await caller.evaluate((i) => window.rv.stats(i), c);
    return s.video[0]?.frames > 30 && s;
  }, 20000, 'screen pictures decoded');
  const points = [[0.25, 0.25], [0.75, 0.25], [0.25, 0.75], [0.75, 0.75]];
  const want = [[255, 0, 0], [0, 255, 0], [0, 0, 255], [255, 255, 255]];
  const px = await waitUntil(() => caller.evaluate(([i, p]) => window.rv.pixels(i, p), [c, points]), 10000, 'a drawn picture');
  px.forEach((got, k) => got.forEach((v, j) => assert.ok(Math.abs(v - want[k][j]) < 60, `quadrant ${k}: ${got} not ${want[k]}`)));

  // Dropped packets are asked for again and decoding goes on.
  const later = await waitUntil(async () => {
    const s = await caller.evaluate((i) => window.rv.stats(i), c);
    return s.video[0].nacks > 0 && s.video[0].frames > first.video[0].frames + 60 && s;
  }, 20000, 'NACKs and more pictures');
  assert.ok(later.video[0].nacks > 0, JSON.stringify(later));
  await caller.close();
  await ear.close();
});

// A new page whose listener is admitted and whose call is up, announced to the studio.
async function connectedCall() {
  const page = await newPage();
  const i = await page.evaluate((u) => window.rv.open(u), wsUrl());
  await waitUntil(() => hasText(page, i, 'hello'), 10000, 'hello');
  const ons = tap.count('{"type":"rtc","on":true}');
  const offs = tap.count('{"type":"rtc","on":false}');
  await page.evaluate((j) => window.rv.call(j), i);
  await waitUntil(async () => (await page.evaluate((j) => window.rv.state(j), i)).pc === 'connected', 15000, 'the call to connect');
  await waitUntil(() => tap.count('{"type":"rtc","on":true}') > ons, 10000, 'rtc on at the studio');
  return { page, i, offs };
}

test('a closed peer connection ends the call at the relay and at the studio', { skip, timeout: 90000 }, async () => {
  const { page, i, offs } = await connectedCall();
  await page.evaluate((j) => window.rv.socks[j].pc.close(), i);
  // Within the consent time (30 s), with a margin for the ticker.
  await waitUntil(() => hasText(page, i, 'rtc-down'), 40000, 'rtc-down after the call closed');
  await waitUntil(() => tap.count('{"type":"rtc","on":false}') > offs, 5000, 'rtc off at the studio');
  assert.equal((await page.evaluate((j) => window.rv.state(j), i)).closed, false, 'the listener stays connected');
  await page.close();
});

// The namespace's Chromium processes, found by name among the namespace's own.
function chromiumPids() {
  const out = execFileSync('ip', ['netns', 'pids', rig.ns.name]).toString().split(/\s+/).filter(Boolean);
  return out.filter((pid) => {
    try { return /chrom/i.test(readFileSync(`/proc/${pid}/comm`, 'utf8')); } catch { return false; }
  });
}

test('a call whose checks stop ends by consent; an ICE-TCP connection without a check is closed', { skip, timeout: 120000 }, async () => {
  const { page, i, offs } = await connectedCall();

  // A connection to the TCP port that never sends a check.
  const idle = rig.ns.run(process.execPath, ['-e', `
    const s = require('net').connect(${rig.relay.rtcPort}, '${rig.ns.addr}');
    const t = Date.now();
    s.on('connect', () => console.log('open'));
    s.on('close', () => { console.log('closed ' + (Date.now() - t)); process.exit(0); });
    s.on('error', () => {});
    setTimeout(() => { console.log('still open'); process.exit(1); }, 50000);`]);
  await idle.waitFor(/^open/m, 5000, 'out');

  // A frozen browser sends no more checks; nothing says goodbye.
  const frozen = chromiumPids();
  assert.ok(frozen.length > 0, 'chromium runs in the namespace');
  for (const pid of frozen) process.kill(Number(pid), 'SIGSTOP');
  try {
    await waitUntil(() => tap.count('{"type":"rtc","on":false}') > offs, 45000, 'rtc off at the studio by consent');
  } finally {
    for (const pid of frozen) { try { process.kill(Number(pid), 'SIGCONT'); } catch {} }
  }
  await waitUntil(() => hasText(page, i, 'rtc-down'), 10000, 'rtc-down to the listener');
  assert.equal((await page.evaluate((j) => window.rv.state(j), i)).closed, false, 'the listener stays connected');

  const closed = await idle.waitFor(/^(closed (\d+)|still open)/m, 30000, 'out');
  assert.ok(closed[2] && Number(closed[2]) >= 25000, `the unchecked TCP connection: ${closed[0]}`);
  await page.close();
});

test('a new offer replaces the call without rtc-down; a pictures-only call leaves the studio untold', { skip, timeout: 90000 }, async () => {
  const page = await newPage();
  const i = await page.evaluate((u) => window.rv.open(u), wsUrl());
  await waitUntil(() => hasText(page, i, 'hello'), 10000, 'hello');
  const on = '{"type":"rtc","on":true}';
  const off = '{"type":"rtc","on":false}';
  const connected = async () => (await page.evaluate((j) => window.rv.state(j), i)).pc === 'connected';
  const before = tap.texts.length;
  const since = () => tap.texts.slice(before).filter((t) => t === on || t === off);

  await page.evaluate((j) => window.rv.call(j), i);
  await waitUntil(connected, 15000, 'the first call');
  await waitUntil(() => since().length === 1, 10000, 'rtc on for the first call');
  // The page calls again on the same connection: the studio hears the first call end
  // before the second one starts, and the listener is not told its new call went down.
  await page.evaluate((j) => window.rv.call(j), i);
  await waitUntil(async () => (await texts(page, i, 'rtc-answer')).length === 2, 10000, 'the second answer');
  await waitUntil(connected, 15000, 'the second call');
  await waitUntil(() => since().length === 3, 10000, 'rtc off and on again');
  assert.deepEqual(since(), [on, off, on], tap.texts.slice(before).join(' | '));
  await roundTrip(page, i);
  assert.equal((await texts(page, i, 'rtc-down')).length, 0, 'no rtc-down for a replaced call');

  // Pictures only: the answer has no voice section, and the studio is told the voice is off
  // for the replaced call but nothing for this one.
  await page.evaluate((j) => window.rv.call(j, true), i);
  await waitUntil(async () => (await texts(page, i, 'rtc-answer')).length === 3, 10000, 'the third answer');
  const answer = (await texts(page, i, 'rtc-answer'))[2].sdp;
  assert.ok(!answer.includes('m=audio') && answer.includes('m=video'), `pictures-only answer: ${answer}`);
  await waitUntil(connected, 15000, 'the pictures-only call');
  await roundTrip(page, i);
  assert.deepEqual(since(), [on, off, on, off], tap.texts.slice(before).join(' | '));
  await page.close();
});

// The tap reads the relay's frames to the studio. A voice frame whose payload is exactly 127
// bytes carries that length in the 16-bit form; read as the 64-bit form it swallowed every
// later message of the connection.
test('the tap reads every text a control connection sends', () => {
  const frame = (op, payload, { fin = true, form = 'short' } = {}) => {
    const p = Buffer.from(payload);
    const mask = Buffer.from([0x37, 0xfa, 0x21, 0x3d]);
    let head;
    if (form === 'short') head = Buffer.from([0, 0x80 | p.length]);
    else if (form === '16') { head = Buffer.alloc(4); head[1] = 0x80 | 126; head.writeUInt16BE(p.length, 2); }
    else { head = Buffer.alloc(10); head[1] = 0x80 | 127; head.writeBigUInt64BE(BigInt(p.length), 2); }
    head[0] = (fin ? 0x80 : 0) | op;
    return Buffer.concat([head, mask, Buffer.from(p.map((b, k) => b ^ mask[k % 4]))]);
  };
  const ctlHead = 'GET /ws3?v=abc&ctl=1 HTTP/1.1\r\nHost: studio\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n';
  const voice = (n) => Buffer.concat([Buffer.from('OPUS'), Buffer.alloc(n - 4, 7)]);
  const off = '{"type":"rtc","on":false}';
  const cases = [
    { what: 'a 127-byte voice frame in the 16-bit form', frames: [frame(2, voice(127), { form: '16' }), frame(1, off)], want: [off] },
    { what: 'a 127-byte text in the 16-bit form', frames: [frame(1, 'x'.repeat(127), { form: '16' }), frame(1, off)], want: ['x'.repeat(127), off] },
    { what: 'the 64-bit form', frames: [frame(2, voice(300), { form: '64' }), frame(1, off)], want: [off] },
    { what: 'a text in fragments around a ping', frames: [frame(1, '{"type":', { fin: false }), frame(9, ''), frame(0, '"chat"}')], want: ['{"type":"chat"}'] },
    { what: 'a fragmented voice frame before a text', frames: [frame(2, voice(200), { fin: false, form: '16' }), frame(0, 'more'), frame(1, off)], want: [off] },
  ];
  for (const c of cases) {
    const bytes = Buffer.concat([Buffer.from(ctlHead), ...c.frames]);
    for (const step of [bytes.length, 1, 5]) {
      const r = ctlTextReader();
      const got = [];
      for (let k = 0; k < bytes.length; k += step) got.push(...r.push(bytes.subarray(k, k + step)));
      assert.deepEqual(got, c.want, `${c.what}, chunks of ${step}`);
    }
  }
  const other = ctlTextReader();
  const feed = Buffer.concat([Buffer.from(ctlHead.replace('ctl=1', 'fan=1')), frame(1, off)]);
  assert.deepEqual(other.push(feed), []);
  assert.equal(other.watching, false, 'a feed connection is not read');
});
