// The listener page's WebRTC call through the real chain (accounts stand-in, test host, relay
// with WebRTC, agent) inside a network namespace: the page opened by the share link makes its
// call, its fake microphone reaches the studio and another listener hears it over the call
// instead of talk frames, the studio's voice mix comes back over the call, the studio's screen
// is drawn from the call, and closing the page ends the call at the relay. The call's attempts
// and retries are checked against a scripted studio under the page's fake clock.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launch, mediaFlags, recordSockets, waitUntil } from './lib/browser.mjs';
import { rtcRigSkip, startRtcRig } from './lib/rtcrig.mjs';
import { startFakeStudio, HELLO } from '../page/lib/fakestudio.mjs';

const skip = rtcRigSkip();

// The test host's "quad" picture (320 x 240): red, green / blue, white quadrants.
const QUAD = [[80, 60, [255, 0, 0]], [240, 60, [0, 255, 0]], [80, 180, [0, 0, 255]], [240, 180, [255, 255, 255]]];
const TOLERANCE = 48;
const TONE = 440;
// No name lookups: the pages use addresses only, and the namespace's UDP stays the call's.
const NO_LOOKUPS = '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1';

// The page reads its password hash from storage: put the rig's there before it loads.
async function openPage(browser, url, pk, prepare) {
  const context = await browser.newContext();
  if (prepare) await prepare(context);
  await context.addInitScript((hash) => {
    const p = location.pathname;
    localStorage.setItem('ruvostream.pk:' + location.host + p.slice(0, p.lastIndexOf('/')), hash);
  }, pk);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  const sockets = recordSockets(page);
  await page.goto(url);
  return { page, context, errors, sockets };
}

const voiceState = (page) => page.evaluate(() => window.rvVoiceState());

// A plain listener socket in the page (format f32) that keeps the left channel of its sound.
async function earSocket(page, url) {
  await page.evaluate((u) => new Promise((resolve, reject) => {
    const ws = new WebSocket(u);
    ws.binaryType = 'arraybuffer';
    window.ear = { left: [], ws };
    const t = setTimeout(() => reject(new Error('no hello for the ear')), 10000);
    ws.onopen = () => ws.send(JSON.stringify({ type: 'format', value: 'f32' }));
    ws.onmessage = (e) => {
      if (typeof e.data === 'string') { if (JSON.parse(e.data).type === 'hello') { clearTimeout(t); resolve(); } return; }
      const b = new Uint8Array(e.data);
      if (b.length < 16 || ((new DataView(e.data).getUint32(4, true)) & 0x700) !== 0) return;
      const f = new Float32Array(e.data.slice(16));
      for (let k = 0; k < f.length; k += 2) window.ear.left.push(f[k]);
    };
  }), url);
}

// Goertzel magnitude of the ear's last `n` samples at `hz` (48 kHz).
const earTone = (page, hz, n) => page.evaluate(([hz, n]) => {
  const x = window.ear.left.slice(-n);
  if (x.length < n) return 0;
  const k = 2 * Math.cos((2 * Math.PI * hz) / 48000);
  let s1 = 0, s2 = 0;
  for (const v of x) { const s0 = v + k * s1 - s2; s2 = s1; s1 = s0; }
  return (2 * Math.sqrt(Math.max(0, s1 * s1 + s2 * s2 - k * s1 * s2))) / n;
}, [hz, n]);

const isTalkFrame = (p) => typeof p !== 'string' && Buffer.from(p).subarray(0, 4).toString() === 'TALK';

test('the page calls the relay: voice both ways, pictures over the call, the end at close', { skip, timeout: 90000 }, async () => {
  const work = mkdtempSync(join(tmpdir(), 'rv-call-'));
  const wav = join(work, 'tone.wav');
  execFileSync('sox', ['-n', '-r', '48000', '-c', '1', '-b', '16', wav, 'synth', '30', 'sine', String(TONE), 'vol', '0.5']);
  const rig = await startRtcRig();
  let browser;
  try {
    assert.match(rig.relay.err, /webrtc voice on port/, 'the relay runs WebRTC');
    await rig.host.cmd('testpicture 0 quad 80');
    browser = await rig.ns.launch({ args: [...mediaFlags(wav), NO_LOOKUPS] });
    const talker = await openPage(browser.browser, rig.link, rig.pk);
    const p = talker.page;
    await waitUntil(async () => (await p.textContent('#pillT')) === 'Ready', 15000, 'the page admitted');
    // The tap to listen arms Talk (the music is stopped) and opens the shared screen.
    await p.click('#orb');

    const up = await waitUntil(async () => {
      const v = await voiceState(p);
      return v.webrtc && v.state === 'connected' && v;
    }, 20000, 'the call up');
    assert.equal(up.tries, 0, 'a connected call resets its attempts');
    const main = talker.sockets.find((s) => new URL(s.url).pathname.endsWith('/ws3'));
    const offers = main.sent.filter((m) => typeof m === 'string' && JSON.parse(m).type === 'rtc-offer');
    assert.equal(offers.length, 1, 'one offer on the main connection');
    assert.match(JSON.parse(offers[0]).sdp, /m=audio[\s\S]*m=video[\s\S]*m=video/, 'voice, then two picture sections');
    assert.ok(main.received.some((m) => typeof m === 'string' && JSON.parse(m).type === 'rtc-answer'), 'the relay answered');

    // Pictures move onto the call and are drawn from it.
    const drawn = await waitUntil(async () => {
      const v = await voiceState(p);
      return v.videoOnCall && v.framesDrawn[0] > 3 && v;
    }, 20000, 'screen pictures drawn from the call');
    assert.equal(drawn.oldPictureLink, false, 'the picture connection is closed while the call carries the pictures');
    assert.ok(main.sent.some((m) => typeof m === 'string' && JSON.stringify(JSON.parse(m)) === '{"type":"rtc-video","on":true}'));
    let last;
    await waitUntil(async () => {
      last = await p.$eval('#scr', (cv, pts) => pts.map(([x, y]) => [...cv.getContext('2d').getImageData(x, y, 1, 1).data].slice(0, 3)), QUAD);
      return last.every((c, i) => c.every((v, j) => Math.abs(v - QUAD[i][2][j]) <= TOLERANCE));
    }, 10000, `the quadrants drawn from the call: ${JSON.stringify(last)}`).catch((e) => { throw new Error(`${e.message} ${JSON.stringify(last)}`); });
    const stats = await voiceState(p);
    assert.ok(stats.video.length >= 1 && stats.video[0].frames > 0, `incoming video statistics: ${JSON.stringify(stats.video)}`);
    assert.ok(stats.rttMs >= 0, `round trip from the candidate pair: ${stats.rttMs}`);

    // The microphone goes into the call: no talk frames on the main connection, and another
    // listener hears the tone from the studio's mix.
    await waitUntil(async () => (await voiceState(p)).outPackets > 50, 10000, 'voice packets sent on the call');
    const talkBefore = main.sent.filter(isTalkFrame).length;
    const ear = await openPage(browser.browser, rig.link + '&nortc=1', rig.pk);
    const u = new URL(rig.link);
    await earSocket(ear.page, `ws://${u.host}${u.pathname.replace(/\/$/, '')}/ws3${u.search}&v=ear&pk=${rig.pk}`);
    let mag = 0;
    await waitUntil(async () => (mag = await earTone(ear.page, TONE, 24000)) > 0.02, 20000, 'the tone at the other listener')
      .catch((e) => { throw new Error(`${e.message}: magnitude ${mag}`); });
    assert.equal(main.sent.filter(isTalkFrame).length, talkBefore, 'no talk frames while the call carries the voice');

    // The other listener talks: the studio's voice mix reaches the page over the call and
    // plays through its audio context (the analyser after the lip-sync delay hears it).
    const quiet = await voiceState(p);
    assert.ok(quiet.heard < 0.01, `nothing heard before anyone else talks: ${quiet.heard}`);
    await ear.page.evaluate(() => {
      let phase = 0;
      window.earTalk = setInterval(() => {
        const dv = new DataView(new ArrayBuffer(8 + 2048));
        [84, 65, 76, 75].forEach((c, k) => dv.setUint8(k, c));
        dv.setUint32(4, 48000, true);
        for (let k = 0; k < 1024; k++, phase++) dv.setInt16(8 + 2 * k, Math.round(16000 * Math.sin((2 * Math.PI * 1000 * phase) / 48000)), true);
        window.ear.ws.send(dv.buffer);
      }, 21);
    });
    let heard;
    await waitUntil(async () => { heard = await voiceState(p); return heard.heard > 0.05; }, 15000, 'the studio\'s voice heard from the call')
      .catch((e) => { throw new Error(`${e.message}: ${JSON.stringify(heard)}`); });
    assert.ok(heard.inPackets > 0 && heard.lip === 0, `incoming voice: ${JSON.stringify(heard)}`);

    await ear.page.evaluate(() => clearInterval(window.earTalk));

    // Hiding the pictures turns them off on the call; the picture connection stays closed.
    await p.click('#screen');
    await waitUntil(() => main.sent.some((m) => m === '{"type":"rtc-video","on":false}'), 5000, 'pictures off on the call');
    const hidden = await voiceState(p);
    assert.deepEqual([hidden.videoOnCall, hidden.oldPictureLink, hidden.webrtc], [false, false, true]);
    // Watching again asks the call for them again.
    await p.click('#screen');
    await waitUntil(async () => {
      const v = await voiceState(p);
      return v.videoOnCall && v.framesDrawn[0] > hidden.framesDrawn[0] + 3;
    }, 10000, 'pictures drawn from the call again');
    assert.deepEqual(talker.errors, []);

    // Closing the page ends the call at the relay: the pictures it sends over the call (five
    // a second) stop, and the namespace's UDP goes quiet.
    const udpOut = () => {
      const rows = execFileSync('ip', ['netns', 'exec', rig.ns.name, 'cat', '/proc/net/snmp'], { encoding: 'utf8' })
        .split('\n').filter((l) => l.startsWith('Udp:'));
      const names = rows[0].split(/\s+/);
      return Number(rows[1].split(/\s+/)[names.indexOf('OutDatagrams')]);
    };
    // The datagram count over a fixed window is the measurement itself.
    const inTwoSeconds = async () => {
      const a = udpOut();
      await new Promise((r) => setTimeout(r, 2000));
      return udpOut() - a;
    };
    const during = await inTwoSeconds();
    assert.ok(during >= 8, `the call's pictures: ${during} datagrams in 2 s`);
    await talker.context.close();
    let after;
    await waitUntil(async () => (after = await inTwoSeconds()) <= 1, 10000, 'the call ended at the relay')
      .catch((e) => { throw new Error(`${e.message}: ${after} datagrams in 2 s`); });
  } finally {
    await browser?.close();
    await rig.stop();
    rmSync(work, { recursive: true, force: true });
  }
});

test('pictures watched on their own connection move onto the call once it connects', { skip, timeout: 60000 }, async () => {
  const rig = await startRtcRig();
  let browser;
  try {
    await rig.host.cmd('testpicture 0 quad 60');
    browser = await rig.ns.launch({ args: [NO_LOOKUPS] });
    const context = await browser.browser.newContext();
    await context.addInitScript((hash) => {
      const p = location.pathname;
      localStorage.setItem('ruvostream.pk:' + location.host + p.slice(0, p.lastIndexOf('/')), hash);
    }, rig.pk);
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    const sockets = recordSockets(page);
    // The relay's answer is held back until the pictures run on their own connection.
    let held = null;
    let release = null;
    await page.routeWebSocket(/\/ws3\?/, (ws) => {
      const server = ws.connectToServer();
      ws.onMessage((m) => server.send(m));
      server.onMessage((m) => {
        if (typeof m === 'string' && m.includes('"rtc-answer"') && !held) {
          held = m;
          release = () => ws.send(m);
          return;
        }
        ws.send(m);
      });
    });
    await page.goto(rig.link);
    await waitUntil(async () => (await page.textContent('#pillT')) === 'Ready', 15000, 'the page admitted');
    await page.click('#orb');
    await waitUntil(async () => {
      const v = await voiceState(page);
      return held && v.oldPictureLink && !v.webrtc && v;
    }, 10000, 'pictures on their own connection, the answer held');
    const screen = sockets.find((x) => new URL(x.url).pathname.endsWith('/ws3/screen'));
    await waitUntil(() => screen.received.length > 2, 10000, 'pictures on the picture connection');
    release();
    const moved = await waitUntil(async () => {
      const v = await voiceState(page);
      return v.webrtc && v.videoOnCall && v.framesDrawn[0] > 3 && v;
    }, 15000, 'the pictures drawn from the call');
    assert.equal(moved.oldPictureLink, false);
    assert.equal(screen.closed, true, 'the picture connection is closed');
    assert.equal(sockets.filter((x) => new URL(x.url).pathname.endsWith('/ws3/screen')).length, 1, 'and not opened again');
    assert.deepEqual(errors, []);
  } finally {
    await browser?.close();
    await rig.stop();
  }
});

test('pictures that never come over the call go back to their own connection, for good', { skip, timeout: 60000 }, async () => {
  const rig = await startRtcRig();
  let browser;
  try {
    await rig.host.cmd('testpicture 0 quad 60');
    browser = await rig.ns.launch({ args: [NO_LOOKUPS] });
    const { page, errors, sockets } = await openPage(browser.browser, rig.link, rig.pk, async (context) => {
      // The relay never hears the page's "rtc-video".
      await context.routeWebSocket(/\/ws3\?/, (ws) => {
        const server = ws.connectToServer();
        ws.onMessage((m) => { if (!(typeof m === 'string' && m.includes('"rtc-video"'))) server.send(m); });
        server.onMessage((m) => ws.send(m));
      });
    });
    await waitUntil(async () => (await voiceState(page)).webrtc, 20000, 'the call up');
    await page.click('#orb');
    const asked = await waitUntil(async () => { const v = await voiceState(page); return v.videoOnCall && v; }, 5000, 'pictures asked of the call');
    assert.equal(asked.oldPictureLink, false);
    const t0 = Date.now();
    const back = await waitUntil(async () => { const v = await voiceState(page); return v.oldPictureLink && v; }, 12000, 'the picture connection');
    const waited = Date.now() - t0;
    assert.ok(waited > 6000, `gave the call 8 s: ${waited} ms`);
    assert.deepEqual([back.videoOnCall, back.webrtc], [false, true]);
    const screens = () => sockets.filter((x) => new URL(x.url).pathname.endsWith('/ws3/screen'));
    // The browser reports the new socket a little after the page opened it.
    await waitUntil(() => screens()[0]?.received.length > 2, 10000, 'pictures on the picture connection');
    // Watching again goes straight to the picture connection.
    await page.click('#screen');
    await page.click('#screen');
    await waitUntil(() => screens().length === 2, 5000, 'a new picture connection');
    assert.equal((await voiceState(page)).videoOnCall, false);
    assert.deepEqual(errors, []);
  } finally {
    await browser?.close();
    await rig.stop();
  }
});

// The offers a scripted studio connection received.
const offersOn = (c) => c.texts.filter((m) => m.type === 'rtc-offer');

// Runs the page's clock on until connection c holds n offers, at most maxMs of page time.
async function nextOffer(page, c, n, maxMs) {
  for (let ran = 0; offersOn(c).length < n; ran += 100) {
    if (ran > maxMs) throw new Error(`no offer ${n} within ${maxMs} ms of page time`);
    await page.clock.runFor(100);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// Offer n comes no earlier than quietMs of page time from now, and within 2.5 s after that.
// The clock jumps (firing each due timer once) over the quiet time: running every frame and
// tick of the page through it would take longer than the test should. An attempt counts
// itself as it starts, before its offer is made: the count says whether one started early.
async function offerAfter(page, c, n, quietMs) {
  await page.clock.fastForward(quietMs);
  assert.equal((await page.evaluate(() => window.rvVoiceState())).tries, n - 1, `attempt ${n} started before ${quietMs} ms`);
  assert.equal(offersOn(c).length, n - 1, `offer ${n} came before ${quietMs} ms`);
  await nextOffer(page, c, n, 2500);
}

test('call attempts: only through the relay, retried 8 s after a failure, at most five until the connection is new', { timeout: 90000 }, async () => {
  const studio = await startFakeStudio({ onConn: (c) => { if (c.path.endsWith('/ws3')) c.send(HELLO); } });
  const { browser, close } = await launch();
  try {
    const open = async (path) => {
      const page = await (await browser.newContext()).newPage();
      const errors = [];
      page.on('pageerror', (e) => errors.push(String(e)));
      await page.clock.install();
      const before = studio.conns.length;
      await page.goto(studio.origin + path);
      return { page, errors, conn: await studio.nextConn('/ws3', before) };
    };

    // Straight from the studio, or with nortc=1, there is no call.
    for (const path of ['/?k=x', '/s/abc/?k=x&nortc=1']) {
      const { page, conn } = await open(path);
      await conn.waitText((m) => m.type === 'format');
      await page.clock.fastForward(5000);
      await page.clock.runFor(500);
      const v = await page.evaluate(() => window.rvVoiceState());
      assert.deepEqual([v.state, v.tries], ['none', 0], `no attempt ${path}`);
      assert.deepEqual(offersOn(conn), [], path);
    }

    const { page, conn, errors } = await open('/s/abc/?k=x');
    await nextOffer(page, conn, 1, 3000);
    const sdp = offersOn(conn)[0].sdp;
    const media = [...sdp.matchAll(/^m=(\w+)[\s\S]*?a=(sendrecv|recvonly|sendonly|inactive)/gm)].map((m) => `${m[1]} ${m[2]}`);
    assert.deepEqual(media, ['audio sendrecv', 'video recvonly', 'video recvonly']);
    assert.doesNotMatch(sdp, /a=ice-options:trickle\s[\s\S]*a=end-of-candidates/, 'the offer is complete');

    // "rtc-down": a new attempt 8 s later.
    conn.send({ type: 'rtc-down' });
    await offerAfter(page, conn, 2, 7800);
    // No answer: the call ends 10 s after its offer and is tried again 8 s later.
    await page.clock.fastForward(9700);
    await page.clock.runFor(500);
    await offerAfter(page, conn, 3, 7500);
    // An answer that cannot be used ends the call with a retry too.
    conn.send({ type: 'rtc-answer', sdp: 'v=0\r\nnot an answer\r\n' });
    await offerAfter(page, conn, 4, 7800);
    conn.send({ type: 'rtc-down' });
    await offerAfter(page, conn, 5, 7800);
    assert.equal((await page.evaluate(() => window.rvVoiceState())).tries, 5);
    // The fifth failure is the last.
    conn.send({ type: 'rtc-down' });
    await page.clock.fastForward(40000);
    await page.clock.runFor(1000);
    const v = await page.evaluate(() => window.rvVoiceState());
    assert.deepEqual([v.webrtc, v.state, v.tries], [false, 'none', 5], 'no sixth attempt');
    assert.equal(offersOn(conn).length, 5, 'no sixth offer');

    // A new main connection starts the count again.
    const before = studio.conns.length;
    conn.close();
    await page.clock.runFor(1000);
    const again = await studio.nextConn('/ws3', before);
    await nextOffer(page, again, 1, 3000);
    assert.equal((await page.evaluate(() => window.rvVoiceState())).tries, 1);
    assert.deepEqual(errors, []);

    // An iPhone offers voice only, and its call gives way to the music: playing ends it, and
    // the music stopping starts a new one with a fresh count.
    const phone = await open('/s/abc/?k=x&ios=1');
    await nextOffer(phone.page, phone.conn, 1, 3000);
    assert.deepEqual([...offersOn(phone.conn)[0].sdp.matchAll(/^m=(\w+)/gm)].map((m) => m[1]), ['audio']);
    phone.conn.send({ type: 'rtc-down' });
    await nextOffer(phone.page, phone.conn, 2, 10000);
    let counter = 0;
    const block = (flags) => {
      const b = Buffer.alloc(16 + 1024 * 8);
      b.writeUInt32LE(counter, 0);
      b.writeUInt32LE(flags, 4);
      counter += 1024;
      return b;
    };
    const playing = setInterval(() => phone.conn.sendBinary(block(1)), 21);
    try {
      await waitUntil(async () => (await phone.page.evaluate(() => window.rvVoiceState())).state === 'none', 5000, 'the call ended by the music');
      await new Promise((r) => setTimeout(r, 1000));
      assert.equal(offersOn(phone.conn).length, 2, 'no call while the music plays');
    } finally {
      clearInterval(playing);
    }
    phone.conn.sendBinary(block(0));
    await nextOffer(phone.page, phone.conn, 3, 3000);
    assert.equal((await phone.page.evaluate(() => window.rvVoiceState())).tries, 1);
    assert.deepEqual(phone.errors, []);
  } finally {
    await close();
    await studio.stop();
  }
});
