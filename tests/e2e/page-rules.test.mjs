// The listener page in headless Chromium against a scripted studio: a new studio rate never
// asks for the microphone by itself, full screen and the chat sheet, the order of the picture
// tiles, and the penalty the player reports.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { launch, mediaFlags, waitUntil } from './lib/browser.mjs';
import { startFakeStudio, HELLO } from '../page/lib/fakestudio.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function withPage(fn, { hello = HELLO, args = [], init, clock = false } = {}) {
  const studio = await startFakeStudio({ onConn: (c) => { if (c.path.endsWith('/ws3')) c.send(hello); } });
  const { browser, close } = await launch({ args });
  const errors = [];
  try {
    const context = await browser.newContext({ viewport: { width: 800, height: 700 } });
    const page = await context.newPage();
    if (init) await page.addInitScript(init);
    if (clock) await page.clock.install();
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.goto(`${studio.origin}/`);
    const c = await studio.nextConn('/ws3');
    await c.waitText((m) => m.type === 'format');
    await fn({ studio, page, c, errors });
  } finally {
    await close();
    await studio.stop();
  }
}

function block(counter, n = 1024, flags = 0) {
  const b = Buffer.alloc(16 + n * 8);
  b.writeUInt32LE(counter >>> 0, 0);
  b.writeUInt32LE(flags, 4);
  for (let i = 0; i < n; i++) {
    const v = 0.3 * Math.sin(((counter + i) * 2 * Math.PI * 440) / 48000);
    b.writeFloatLE(v, 16 + i * 8);
    b.writeFloatLE(v, 20 + i * 8);
  }
  return b;
}

// Every microphone request is counted and refused, as by a listener who says no.
const refuseMic = () => {
  window.micAsks = 0;
  navigator.mediaDevices.getUserMedia = async () => {
    window.micAsks++;
    throw new DOMException('refused', 'NotAllowedError');
  };
};

test('a new studio rate keeps Talk as it was: no microphone request without a tap on Talk', async () => {
  await withPage(async ({ page, c, errors }) => {
    const asks = () => page.evaluate(() => window.micAsks);
    // Talking not allowed at the tap to listen; a later hello allows it at another rate.
    await page.click('#orb');
    c.send({ ...HELLO, talk: true, rate: 44100 });
    await waitUntil(async () => (await page.textContent('#sRate')) === '44.1kHz', 5000, 'new rate');
    // A window for a microphone request that must not come (nothing to wait on).
    await sleep(800);
    assert.equal(await asks(), 0, 'never tapped Talk');
    assert.equal(await page.textContent('#talk'), 'Talk');
    // Tapping to listen again arms Talk: one request, refused. The next new rate asks nothing.
    await page.click('#orb');
    await page.click('#orb');
    await waitUntil(async () => /Microphone access was blocked/.test(await page.textContent('#hint')), 5000, 'refusal');
    assert.equal(await asks(), 1);
    c.send({ ...HELLO, talk: true, rate: 48000 });
    await waitUntil(async () => (await page.textContent('#sRate')) === '48kHz', 5000, 'rate back');
    // The same window after a refusal.
    await sleep(800);
    assert.equal(await asks(), 1, 'refused once, not asked again');
    assert.equal(await page.textContent('#talk'), 'Talk');
    assert.deepEqual(errors, []);
  }, { hello: { ...HELLO, talk: false }, init: refuseMic });
});

test('Escape ends full screen with the chat open and brings the other tiles back; the studio camera leads', async () => {
  await withPage(async ({ page, c, errors }) => {
    await page.click('#orb');
    c.send({ ...HELLO, screen: true, shot: true, scam: true });
    c.send({ type: 'view', show: true });
    await page.waitForSelector('#pic0:not([hidden])');
    await page.click('#scr');
    assert.equal(await page.$eval('#pic0', (p) => p.classList.contains('full')), true);
    assert.equal(await page.$eval('#pic1', (p) => p.classList.contains('box')), true);
    // A chat line over the full picture; its banner opens the chat, which hides the boxes.
    c.send({ type: 'chat', from: 'studio', text: 'look' });
    await page.waitForSelector('#banner:not([hidden])');
    await page.click('#banner');
    await waitUntil(() => page.$eval('#pic1', (p) => getComputedStyle(p).visibility === 'hidden'), 3000, 'box hidden');
    await page.keyboard.press('Escape');
    assert.equal(await page.$eval('#pic0', (p) => p.classList.contains('full')), false);
    assert.equal(await page.$eval('#pic1', (p) => getComputedStyle(p).visibility), 'visible');

    // No screen: the studio camera comes before the listener's own tile and the others'.
    c.send({ ...HELLO, screen: true, shot: false, scam: true });
    await page.waitForSelector('#pic0[hidden]', { state: 'attached' });
    await page.click('#cam');
    await page.waitForSelector('#me:not([hidden])');
    const jpeg = Buffer.from(await page.evaluate(async () => {
      const cv = new OffscreenCanvas(8, 8);
      cv.getContext('2d').fillRect(0, 0, 8, 8);
      return [...new Uint8Array(await (await cv.convertToBlob({ type: 'image/jpeg' })).arrayBuffer())];
    }));
    const h = Buffer.alloc(9);
    h.write('PCAM', 0, 'latin1'); h.writeUInt32LE(12, 4); h[8] = 2;
    c.sendBinary(Buffer.concat([h, Buffer.from('Zo'), jpeg]));
    await page.waitForSelector('.pic.peer');
    const order = await page.$$eval('#pic1, #me, .pic.peer', (els) => els
      .map((e) => ({ id: e.id || 'peer', r: e.getBoundingClientRect() }))
      .sort((a, b) => (Math.abs(a.r.top - b.r.top) > 2 ? a.r.top - b.r.top : a.r.left - b.r.left))
      .map((x) => x.id));
    assert.deepEqual(order, ['pic1', 'me', 'peer']);
    assert.deepEqual(errors, []);
  }, { args: mediaFlags() });
});

test('the penalty of a dropout shows in rvVoiceState', async () => {
  await withPage(async ({ page, c, errors }) => {
    await page.click('#orb');
    let counter = 0;
    let on = true;
    const t = setInterval(() => { if (on) { c.sendBinary(block(counter)); counter += 1024; } }, 1024 / 48);
    try {
      await waitUntil(async () => (await page.textContent('#pillT')) === 'Live', 8000, 'live');
      const before = (await page.evaluate(() => rvVoiceState())).auto;
      // A dropout counts when the player runs dry and the sound comes back within a second.
      // The cushion it has grown on a busy machine is not known here, so the feed pauses
      // longer each time until one pause lets it run dry.
      const dropAfter = async (pause) => {
        on = false;
        await sleep(pause);
        on = true;
        const end = Date.now() + 2000;
        while (Date.now() < end) {
          const a = (await page.evaluate(() => rvVoiceState())).auto;
          if (a.drops > before.drops) return a;
          await sleep(100);
        }
        return null;
      };
      let auto = null;
      for (let pause = 500; !auto && pause <= 3300; pause += 400) auto = await dropAfter(pause);
      assert.ok(auto, 'no dropout after pauses of up to 3.3 s');
      // A secure page on the local address: 4 ms a dropout, at most 80 (no review in 30 s).
      assert.equal(auto.penaltyMs, Math.min(80, 4 * auto.drops));
    } finally {
      clearInterval(t);
    }
    assert.deepEqual(errors, []);
  }, { hello: { ...HELLO, talk: false } });
});

// A microphone that talks, or is silent when rvVoiceOn is false as it opens: a looped "voice"
// (0.2 s of tone, 0.1 s of quiet, so the page's room-noise floor keeps falling back). And a
// count of the binary messages the page's sockets received.
const steerableMic = () => {
  window.rvBinaries = 0;
  const WS = window.WebSocket;
  window.WebSocket = class extends WS {
    constructor(...a) {
      super(...a);
      this.addEventListener('message', (e) => { if (typeof e.data !== 'string') window.rvBinaries++; });
    }
  };
  navigator.mediaDevices.getUserMedia = async () => {
    const ctx = new AudioContext();
    await ctx.resume();
    const n = Math.round(ctx.sampleRate * 0.3);
    const buf = ctx.createBuffer(1, n, ctx.sampleRate);
    const d = buf.getChannelData(0);
    for (let i = 0; i < (n * 2) / 3; i++) d[i] = 0.3 * Math.sin((2 * Math.PI * 220 * i) / ctx.sampleRate);
    const src = ctx.createBufferSource();
    src.buffer = buf;
    src.loop = true;
    const g = ctx.createGain();
    g.gain.value = window.rvVoiceOn === false ? 0 : 1;
    const dest = ctx.createMediaStreamDestination();
    src.connect(g).connect(dest);
    src.start();
    return dest.stream;
  };
};

test('"Talk now" over the music ends 3.5 s after the last voice, and after 60 s however long one talks', { timeout: 60000 }, async () => {
  await withPage(async ({ page, c, errors }) => {
    const talk = () => page.textContent('#talk');
    // The page's time stands still but for steps of 300 ms, each firing the status tick once
    // after a music block came in (the music flows while a block came within 400 ms). The
    // microphone's blocks stamp its voice with the standing time.
    let counter = 0;
    // While the voice is on, a step also waits for a voiced microphone block to reach the
    // studio: the page stamps its voice in the same call that sends that block, so the time
    // stands on a fresh stamp. (The fake voice is silent a third of each 0.3 s of real time,
    // which fast steps would otherwise turn into seconds of page time without a voice.)
    let voiced = false;
    const loudTalk = (b) => b.length > 8 && String.fromCharCode(...b.subarray(0, 4)) === 'TALK'
      && new Int16Array(b.slice(8).buffer).some((v) => Math.abs(v) > 8000);
    const step = async () => {
      const seen = await page.evaluate(() => window.rvBinaries);
      const heard = c.binaries.length;
      c.sendBinary(block(counter, 1024, 1));
      counter += 1024;
      const end = Date.now() + 5000;
      while ((await page.evaluate(() => window.rvBinaries)) === seen) {
        if (Date.now() > end) throw new Error('a music block did not arrive');
        await sleep(2);
      }
      if (voiced) await waitUntil(() => c.binaries.slice(heard).some(loudTalk), 5000, 'a voiced microphone block');
      await page.clock.fastForward(300);
    };
    const stepUntil = async (text, steps = 10) => {
      for (let i = 0; i < steps && (await talk()) !== text; i++) await step();
      assert.equal(await talk(), text);
    };
    const openFor = async (ms, label) => {
      for (let done = 300; done <= ms; done += 300) {
        await step();
        if (done % 3000 === 0 || done > ms - 1000) assert.equal(await talk(), 'Speak now', `${label} at ${done} ms`);
      }
    };
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
    await page.click('#orb');
    // Talking allowed only now, so Talk is not armed: the microphone opens for "Talk now" only.
    c.send({ ...HELLO, talk: true });
    await stepUntil('Tap to talk');
    // Silence: open at 3.3 s, closed by 3.6 s.
    await page.evaluate(() => { window.rvVoiceOn = false; });
    await page.click('#talk');
    await waitUntil(async () => (await talk()) === 'Speak now', 8000, 'Speak now');
    await openFor(3300, 'silence');
    await stepUntil('Tap to talk', 1);
    // Talking all along: open at 59.7 s, closed by 60.3 s.
    await page.evaluate(() => { window.rvVoiceOn = true; });
    await page.click('#talk');
    await waitUntil(async () => (await talk()) === 'Speak now', 8000, 'Speak now again');
    voiced = true;
    await openFor(59700, 'voice');
    await stepUntil('Tap to talk', 2);
    assert.deepEqual(errors, []);
  }, { hello: { ...HELLO, talk: false }, init: steerableMic, clock: true });
});
