// The listener page in headless Chromium against a scripted studio: admission messages, the
// password card, chat as text, languages, both sound engines and peer cameras.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launch, waitUntil } from './lib/browser.mjs';
import { startFakeStudio, HELLO } from '../page/lib/fakestudio.mjs';

const hash = (s) => createHash('sha256').update('quillfence:' + s, 'utf8').digest('hex');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function withPage(fn, { hello = HELLO, args = [], studio: studioOpts = {} } = {}) {
  const studio = await startFakeStudio({
    onConn: (c) => { if (c.path.endsWith('/ws3') && hello) c.send(hello); },
    ...studioOpts,
  });
  const { browser, close } = await launch({ args: [`--host-resolver-rules=MAP studio.test 127.0.0.1`, ...args] });
  const errors = [];
  try {
    const context = await browser.newContext();
    const page = await context.newPage();
    page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
    page.on('pageerror', (e) => errors.push(String(e)));
    await fn({ studio, page, context, errors });
  } finally {
    await close();
    await studio.stop();
  }
}

function sineBlock(counter, n = 1024, flags = 3, pos = 0) {
  const b = Buffer.alloc(16 + n * 8);
  b.writeUInt32LE(counter >>> 0, 0);
  b.writeUInt32LE(flags, 4);
  b.writeDoubleLE(pos, 8);
  for (let i = 0; i < n; i++) {
    const v = 0.5 * Math.sin(((counter + i) * 2 * Math.PI * 440) / 48000);
    b.writeFloatLE(v, 16 + i * 8);
    b.writeFloatLE(v, 20 + i * 8);
  }
  return b;
}

// Sends sound in real time until stopped.
function stream(conn) {
  let counter = 0;
  const t = setInterval(() => { conn.sendBinary(sineBlock(counter, 1024, 3, counter / 48000)); counter += 1024; }, 1024 / 48);
  return () => clearInterval(t);
}

test('the page opens /ws3 by itself with its query and asks for its format after every hello', async () => {
  await withPage(async ({ studio, page, errors }) => {
    await page.goto(`${studio.origin}/?k=tok123`);
    const c = await studio.nextConn('/ws3');
    assert.equal(c.query.k, 'tok123');
    assert.match(c.query.v, /^[0-9a-z]{10}$/);
    assert.equal(c.query.pk, undefined);
    await waitUntil(() => c.texts.filter((m) => m.type === 'format').length >= 2, 5000, 'format twice');
    await waitUntil(async () => (await page.textContent('#pillT')) === 'Ready', 5000, 'Ready');
    assert.equal(await page.isVisible('#reactFab'), true);
    assert.deepEqual(errors, []);
  });
});

test('password card: no reconnect while it shows, the hash goes out, a wrong stored hash is forgotten', async () => {
  let answer = { type: 'password', wrong: false };
  await withPage(async ({ studio, page }) => {
    // Plain http, where the browser offers no crypto.subtle: the page hashes by itself.
    await page.goto(`http://studio.test:${studio.port}/`);
    assert.equal(await page.evaluate(() => !!(window.crypto && crypto.subtle)), false);
    await studio.nextConn('/ws3');
    await page.waitForSelector('#pwAsk:not([hidden])');
    assert.equal(await page.textContent('#pwNote'), 'This session has a password. Ask the studio for it.');
    // Longer than the page's retry delay: under the card it must not try again (a window, as
    // nothing happens to wait on).
    await sleep(1500);
    assert.equal(studio.conns.length, 1, 'no reconnect while the card is open');
    await page.fill('#pwIn', 'sécret');
    answer = null;
    await page.click('#pwForm button[type=submit]');
    const c2 = await studio.nextConn('/ws3', 1);
    assert.equal(c2.query.pk, hash('sécret'));
    const key = await page.evaluate(() => Object.keys(localStorage).find((k) => k.startsWith('ruvostream.pk:')));
    assert.equal(key, `ruvostream.pk:studio.test:${studio.port}`);
    c2.send({ type: 'password', wrong: true });
    c2.close();
    await page.waitForSelector('#pwNote.wrong');
    assert.equal(await page.evaluate((k) => localStorage.getItem(k), key), null);
  }, { hello: null, studio: { onConn: (c) => { if (answer) { c.send(answer); c.close(); } } } });
});

test('a meeting link\'s code wins over the stored hash, and its rejection keeps the stored one', async () => {
  await withPage(async ({ studio, page }) => {
    await page.goto(`${studio.origin}/`);
    await studio.nextConn('/ws3');
    const key = `ruvostream.pk:127.0.0.1:${studio.port}`;
    await page.evaluate(([k, v]) => localStorage.setItem(k, v), [key, hash('stored')]);
    await page.goto(`${studio.origin}/?x=1#mk=abc234xyz9`);
    const c = await studio.nextConn('/ws3', 1);
    assert.equal(c.query.pk, hash('abc234xyz9'));
    assert.ok(!c.url.search.includes('abc234xyz9'), 'the code itself is never sent');
    c.send({ type: 'password', wrong: true });
    c.close();
    await page.waitForSelector('#pwNote.wrong');
    assert.equal(await page.evaluate((k) => localStorage.getItem(k), key), hash('stored'));
  }, { hello: null });
});

test('chat lines are text, the own echo shows once, and languages leave chat alone', async () => {
  await withPage(async ({ studio, page }) => {
    await page.setViewportSize({ width: 800, height: 700 });
    await page.goto(`${studio.origin}/?lang=de`);
    const c = await studio.nextConn('/ws3');
    await waitUntil(async () => (await page.textContent('#orb .tap')) === 'Tippen zum Zuhören', 5000, 'German');
    // Texts the page writes later are translated too, patterns included.
    await waitUntil(async () => (await page.textContent('#pillT')) === 'Bereit', 5000, 'German pill');
    assert.equal(await page.textContent('#mode [data-v="3"]'), 'Auto · Niedrig');
    assert.equal(await page.getAttribute('#chatText', 'placeholder'), 'Nachricht an das Studio');
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'de');
    c.send({ type: 'chat', from: 'studio', text: '<img src=x onerror="window.__x=1">Tap to listen' });
    c.send({ type: 'chat', from: 'listener', name: 'Bo', text: 'hi' });
    await waitUntil(async () => (await page.$$('.msg')).length === 2, 5000, 'two lines');
    assert.equal(await page.evaluate(() => window.__x), undefined);
    const texts = await page.$$eval('.msg', (ms) => ms.map((m) => m.textContent));
    assert.deepEqual(texts, ['Studio<img src=x onerror="window.__x=1">Tap to listen', 'Bohi']);
    assert.equal(await page.textContent('#chat .badge'), '2');
    await page.click('#chat');
    await page.fill('#chatName', 'Ana');
    await page.fill('#chatText', 'mine');
    await page.click('#chatForm .send');
    const sent = await c.waitText((m) => m.type === 'chat');
    assert.deepEqual(sent, { type: 'chat', text: 'mine', name: 'Ana' });
    c.send({ type: 'chat', text: 'mine', name: 'Ana' }); // the signed-out studio's echo
    // A later line from someone else: once it shows, the echo before it has been handled.
    c.send({ type: 'chat', from: 'listener', name: 'Cy', text: 'after' });
    await waitUntil(async () => (await page.$$('.msg')).length >= 4, 5000, 'the later line');
    assert.equal((await page.$$('.msg.me')).length, 1);
    assert.equal((await page.$$('.msg')).length, 4);
  });
});

test('sound plays through the worklet on a secure page and the classic engine on plain http', async () => {
  for (const [host, engine] of [['127.0.0.1', 'worklet'], ['studio.test', 'classic']]) {
    await withPage(async ({ studio, page, errors }) => {
      await page.goto(`http://${host}:${studio.port}/?diag=1`);
      const c = await studio.nextConn('/ws3');
      await c.waitText((m) => m.type === 'format');
      const stop = stream(c);
      try {
        await page.click('#orb');
        await waitUntil(async () => (await page.textContent('#pillT')) === 'Live', 8000, `${engine} live`);
        await waitUntil(async () => (await page.textContent('#dL')) !== '–∞', 5000, `${engine} meters`);
        // The diagnostics box is redrawn every 500 ms, so it may trail the meters.
        await waitUntil(async () => (await page.textContent('#diag')).includes(`engine ${engine}`), 3000, `${engine} in diag`);
        // Plain http has encoded chunks but no decoder: AAC is not offered there.
        assert.equal(await page.$eval('#quality [data-v=aac]', (b) => b.classList.contains('off')), engine === 'classic');
        await waitUntil(async () => (await page.textContent('#cap')) === 'song position', 3000, 'position');
        assert.match(await page.textContent('#big'), /^\d+:\d\d$/);
      } finally {
        stop();
      }
      assert.deepEqual(errors, []);
    });
  }
});

test('peer cameras: a tile per listener, removed by the off form; sound that spells PCAM stays sound', async () => {
  await withPage(async ({ studio, page }) => {
    await page.goto(`${studio.origin}/`);
    const c = await studio.nextConn('/ws3');
    await c.waitText((m) => m.type === 'format');
    await page.click('#orb');
    // A 1x1 JPEG made by the browser itself.
    const jpeg = Buffer.from(await page.evaluate(async () => {
      const cv = new OffscreenCanvas(8, 8);
      cv.getContext('2d').fillRect(0, 0, 8, 8);
      const b = await cv.convertToBlob({ type: 'image/jpeg' });
      return [...new Uint8Array(await b.arrayBuffer())];
    }));
    const pcam = (id, name, body) => {
      const n = Buffer.from(name);
      const h = Buffer.alloc(9);
      h.write('PCAM', 0, 'latin1'); h.writeUInt32LE(id, 4); h[8] = n.length;
      return Buffer.concat([h, n, body]);
    };
    c.sendBinary(pcam(12, '<b>Zoë</b>', jpeg));
    c.sendBinary(pcam(5, 'Me', jpeg)); // the page's own id from the hello
    await page.waitForSelector('.pic.peer');
    assert.deepEqual(await page.$$eval('.pic.peer .tag', (t) => t.map((x) => x.textContent)), ['<b>Zoë</b>']);
    c.sendBinary(pcam(12, '<b>Zoë</b>', Buffer.alloc(0)));
    await waitUntil(async () => (await page.$$('.pic.peer')).length === 0, 5000, 'tile removed');
    const b = sineBlock(0x4d414350, 64);
    c.sendBinary(b);
    // A real camera frame after it: once its tile shows, the block before it was handled.
    c.sendBinary(pcam(13, 'Ann', jpeg));
    await waitUntil(async () => (await page.$$('.pic.peer')).length > 0, 5000, 'the later tile');
    assert.deepEqual(await page.$$eval('.pic.peer .tag', (t) => t.map((x) => x.textContent)), ['Ann']);
  }, { hello: { ...HELLO, you: 5 } });
});

test('pictures open by themselves when sharing starts, draw tiles at their own size, and ignore a resized delta', async () => {
  await withPage(async ({ studio, page, errors }) => {
    // Plain http: no H.264 decoder, so the pictures come as JPEG tiles.
    await page.goto(`http://studio.test:${studio.port}/`);
    const c = await studio.nextConn('/ws3');
    await c.waitText((m) => m.type === 'format');
    await page.click('#orb');
    c.send({ ...HELLO, screen: true, shot: false, scam: true, view: 'camera' });
    c.send({ type: 'view', show: true });
    const s = await studio.nextConn('/ws3/screen');
    assert.equal(s.query.h, undefined);
    assert.equal(s.query.v, c.query.v);
    const jpegOf = async (colour) => Buffer.from(await page.evaluate(async (fill) => {
      const cv = new OffscreenCanvas(480, 360);
      const g = cv.getContext('2d');
      g.fillStyle = fill;
      g.fillRect(0, 0, 480, 360);
      const b = await cv.convertToBlob({ type: 'image/jpeg' });
      return [...new Uint8Array(await b.arrayBuffer())];
    }, colour));
    const red = await jpegOf('#f00'), green = await jpegOf('#0f0');
    const frame = (key, w, h, jpeg = red) => {
      const head = Buffer.alloc(8);
      head[0] = key ? 1 : 0; head[1] = 1; head.writeUInt16LE(w, 2); head.writeUInt16LE(h, 4); head.writeUInt16LE(1, 6);
      const t = Buffer.alloc(12);
      t.writeUInt16LE(0, 0); t.writeUInt16LE(0, 2); t.writeUInt16LE(480, 4); t.writeUInt16LE(360, 6); t.writeUInt32LE(jpeg.length, 8);
      return Buffer.concat([head, t, jpeg]);
    };
    const pixel = () => page.$eval('#scr1', (cv) => [...cv.getContext('2d').getImageData(400, 300, 1, 1).data]);
    s.send({ type: 'screen', state: 1, ch: 1 });
    await waitUntil(async () => /allow the camera on their computer/.test(await page.textContent('#wait1')), 5000, 'state note');
    s.sendBinary(frame(true, 480, 360));
    await waitUntil(async () => page.$eval('#wait1', (w) => w.hidden), 5000, 'picture drawn');
    assert.deepEqual(await page.$eval('#scr1', (cv) => [cv.width, cv.height]), [480, 360]);
    const px = await pixel();
    assert.ok(px[0] > 200 && px[1] < 60, String(px));
    // Pictures are drawn in arrival order: once a green delta of the drawn size shows, the
    // delta of a new size before it has been passed over.
    s.sendBinary(frame(false, 640, 480, green));
    s.sendBinary(frame(false, 480, 360, green));
    await waitUntil(async () => (await pixel())[1] > 200, 5000, 'the delta of the drawn size');
    assert.deepEqual(await page.$eval('#scr1', (cv) => [cv.width, cv.height]), [480, 360]);
    assert.equal(await page.textContent('#screen'), 'Hide video');
    await page.click('#scr1');
    assert.equal(await page.$eval('#pic1', (p) => p.classList.contains('full')), true);
    await page.keyboard.press('Escape');
    assert.equal(await page.$eval('#pic1', (p) => p.classList.contains('full')), false);
    await page.click('#screen');
    await waitUntil(() => s.closed, 5000, 'picture connection closed');
    assert.deepEqual(errors, []);
  });
});

test('a file goes in slices after ready; a close before done reports the interruption', async () => {
  await withPage(async ({ studio, page }) => {
    await page.setViewportSize({ width: 800, height: 700 });
    await page.goto(`${studio.origin}/?k=t1`);
    await studio.nextConn('/ws3');
    await page.click('#chat');
    const body = Buffer.alloc(120000, 7);
    await page.setInputFiles('#filePick', { name: 'mix <v2>.wav', mimeType: 'audio/wav', buffer: body });
    const up = await studio.nextConn('/ws3/up');
    assert.equal(up.query.k, 't1');
    const head = await up.waitText((m) => m.type === 'file');
    assert.deepEqual(head, { type: 'file', name: 'mix <v2>.wav', size: 120000, who: '' });
    assert.equal(await page.$eval('#clip', (b) => b.disabled), true);
    up.send({ type: 'file', ready: true });
    await waitUntil(() => up.binaries.reduce((n, b) => n + b.length, 0) === 120000, 5000, 'all bytes');
    assert.deepEqual(up.binaries.map((b) => b.length), [49152, 49152, 21696]);
    up.send({ type: 'file', got: 60000 });
    await waitUntil(async () => /sending 50%/.test(await page.textContent('.msg.me .fnote')), 5000, 'progress');
    up.send({ type: 'file', done: true });
    await waitUntil(async () => /sent to the studio/.test(await page.textContent('.msg.me .fnote')), 5000, 'done');
    assert.equal(await page.$eval('#clip', (b) => b.disabled), false);

    await page.setInputFiles('#filePick', { name: 'b.txt', mimeType: 'text/plain', buffer: Buffer.from('x') });
    const up2 = await studio.nextConn('/ws3/up', studio.conns.indexOf(up) + 1);
    await up2.waitText((m) => m.type === 'file');
    up2.close();
    await waitUntil(async () => (await page.$$eval('.msg.me .fnote', (n) => n.map((x) => x.textContent))).includes('The transfer was interrupted. Try again.'), 5000, 'interrupted');
  });
});

test('quality: AAC refused with a note when the studio has none; other choices are sent', async () => {
  await withPage(async ({ studio, page }) => {
    await page.goto(`${studio.origin}/`);
    const c = await studio.nextConn('/ws3');
    await waitUntil(() => c.texts.filter((m) => m.type === 'format').length >= 2, 5000, 'formats');
    await page.click('#quality [data-v=aac]');
    await waitUntil(async () => /AAC is not available/.test(await page.textContent('#hint')), 5000, 'note');
    assert.equal(await page.$eval('#quality [data-v=aac]', (b) => b.classList.contains('off')), true);
    await page.click('#quality [data-v=s16]');
    await c.waitText((m) => m.type === 'format' && m.value === 's16');
    assert.equal(await page.evaluate(() => localStorage.getItem('ruvostream.quality')), 's16');
    c.send({ type: 'upslow', on: true });
    // The page answers a hello with its format: once that answer is here, the upslow before
    // it has been handled, and the answer says what the page now asks for.
    const seen = c.texts.length;
    c.send({ ...HELLO, aac: false });
    await c.waitText((m) => m.type === 'format' && c.texts.indexOf(m) >= seen);
    const formats = c.texts.slice(seen).filter((m) => m.type === 'format').map((m) => m.value);
    assert.deepEqual([...new Set(formats)], ['s16'], 's16 is not changed by a slow upload');
  }, { hello: { ...HELLO, aac: false } });
});

// Reference streams made by ffmpeg: raw AAC-LC access units, and H.264 access units in
// Annex B form with four-byte start codes.

function ffmpeg(args, ext) {
  const dir = mkdtempSync(join(tmpdir(), 'rvpage-'));
  try {
    const out = join(dir, 'out.' + ext);
    execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', ...args, out]);
    return readFileSync(out);
  } finally {
    rmSync(dir, { recursive: true });
  }
}

function aacUnits(seconds) {
  const adts = ffmpeg(['-f', 'lavfi', '-i', `sine=frequency=440:sample_rate=48000:duration=${seconds}`, '-ac', '2',
    '-c:a', 'aac', '-b:a', '256k', '-f', 'adts'], 'aac');
  const units = [];
  for (let p = 0; p + 7 <= adts.length;) {
    const len = ((adts[p + 3] & 3) << 11) | (adts[p + 4] << 3) | (adts[p + 5] >> 5);
    const head = adts[p + 1] & 1 ? 7 : 9;
    units.push(adts.subarray(p + head, p + len));
    p += len;
  }
  return units;
}

function h264Units(frames) {
  const es = ffmpeg(['-f', 'lavfi', '-i', `testsrc=size=320x240:rate=15`, '-frames:v', String(frames), '-pix_fmt', 'yuv420p',
    '-c:v', 'libx264', '-profile:v', 'main', '-level', '4.0', '-bf', '0', '-g', '5', '-f', 'h264'], 'h264');
  const nals = [];
  for (let i = 0, start = -1; i <= es.length; i++) {
    const sc = i + 3 <= es.length && es[i] === 0 && es[i + 1] === 0 && es[i + 2] === 1;
    if (sc || i === es.length) {
      if (start >= 0) {
        let end = i;
        while (end > start && es[end - 1] === 0) end--;
        nals.push(es.subarray(start, end));
      }
      if (sc) { start = i + 3; i += 2; }
    }
  }
  const aus = [];
  let cur = null;
  for (const n of nals) {
    const type = n[0] & 0x1f;
    const startsAu = type === 7 || type === 9 || ((type === 1 || type === 5) && cur && cur.slice) || (type === 6 && cur && cur.slice);
    if (!cur || startsAu) { cur = { parts: [], key: false, slice: false }; aus.push(cur); }
    cur.parts.push(Buffer.from([0, 0, 0, 1]), n);
    if (type === 5) cur.key = true;
    if (type === 1 || type === 5) cur.slice = true;
  }
  return aus.map((a) => ({ key: a.key, au: Buffer.concat(a.parts) }));
}

test('AAC blocks decode and play', async () => {
  const units = aacUnits(3);
  await withPage(async ({ studio, page, errors }) => {
    await page.goto(`${studio.origin}/?diag=1`);
    await page.evaluate(() => localStorage.setItem('ruvostream.quality', 'aac'));
    await page.reload();
    const c = await studio.nextConn('/ws3', 1);
    await c.waitText((m) => m.type === 'format' && m.value === 'aac');
    await page.click('#orb');
    let i = 0;
    const t = setInterval(() => {
      if (i >= units.length) return;
      const u = units[i];
      const b = Buffer.alloc(18 + u.length);
      b.writeUInt32LE(i * 1024, 0); b.writeUInt32LE(0x403, 4); b.writeDoubleLE(i * 1024 / 48000, 8);
      b.writeUInt16LE(u.length, 16); u.copy(b, 18);
      c.sendBinary(b);
      i++;
    }, 1024 / 48);
    try {
      await waitUntil(async () => (await page.textContent('#pillT')) === 'Live', 8000, 'live');
      await waitUntil(async () => { const d = await page.textContent('#dL'); return d !== '–∞' && Number(d) > -30; }, 5000, 'AAC level');
    } finally {
      clearInterval(t);
    }
    assert.doesNotMatch(await page.textContent('#hint'), /AAC/);
    assert.equal(await page.evaluate(() => localStorage.getItem('ruvostream.quality')), 'aac');
    assert.deepEqual(errors, []);
  });
});

test('H.264 pictures decode onto the studio camera canvas', async () => {
  const aus = h264Units(10);
  assert.ok(aus[0].key);
  await withPage(async ({ studio, page, errors }) => {
    await page.goto(`${studio.origin}/`);
    const c = await studio.nextConn('/ws3');
    await c.waitText((m) => m.type === 'format');
    await page.click('#orb');
    c.send({ ...HELLO, screen: true, shot: false, scam: true, view: 'camera' });
    c.send({ type: 'view', show: true });
    const s = await studio.nextConn('/ws3/screen');
    assert.equal(s.query.h, '1');
    for (const [i, a] of aus.entries()) {
      const head = Buffer.alloc(8);
      head[0] = (a.key ? 1 : 0) | 4; head[1] = 1; head.writeUInt16LE(320, 2); head.writeUInt16LE(240, 4);
      head.writeUInt16LE((Date.now() + i) % 65536 || 1, 6);
      s.sendBinary(Buffer.concat([head, a.au]));
      await sleep(66);
    }
    await waitUntil(async () => page.$eval('#wait1', (w) => w.hidden), 5000, 'picture drawn');
    assert.deepEqual(await page.$eval('#scr1', (cv) => [cv.width, cv.height]), [320, 240]);
    assert.deepEqual(errors, []);
  });
});

test('talk: armed by the tap to listen, frames while the music is stopped, none while it plays', async () => {
  await withPage(async ({ studio, page, errors }) => {
    await page.goto(`${studio.origin}/`);
    const c = await studio.nextConn('/ws3');
    await c.waitText((m) => m.type === 'format');
    await page.click('#orb');
    const talkFrames = () => c.binaries.filter((b) => Buffer.from(b.subarray(0, 4)).toString() === 'TALK');
    await waitUntil(() => talkFrames().length >= 5, 8000, 'talk frames');
    const f = Buffer.from(talkFrames()[0]);
    assert.equal(f.length, 8 + 2048);
    assert.equal(f.readUInt32LE(4), 48000);
    assert.equal(await page.textContent('#talk'), 'Mute');
    // The music starts: the microphone closes; the Talk button offers "Tap to talk".
    let counter = 0;
    const t = setInterval(() => { c.sendBinary(sineBlock(counter, 1024, 1)); counter += 1024; }, 1024 / 48);
    try {
      await waitUntil(async () => (await page.textContent('#talk')) === 'Tap to talk', 5000, 'Tap to talk');
      // Frames already on their way arrive first; then a window in which none may come.
      await sleep(300);
      const n = talkFrames().length;
      await sleep(600);
      assert.equal(talkFrames().length, n, 'no talk frames while the music plays');
      // "Talk now" over the music opens the microphone until the listener stops talking.
      await page.click('#talk');
      await waitUntil(() => talkFrames().length >= n + 5, 5000, 'talk now frames');
      assert.equal(await page.textContent('#talk'), 'Speak now');
    } finally {
      clearInterval(t);
    }
    assert.deepEqual(errors, []);
  }, { args: ['--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream'] });
});

test('camera: JPEG frames while on, the bare tag when turned off', async () => {
  await withPage(async ({ studio, page, errors }) => {
    await page.goto(`${studio.origin}/`);
    const c = await studio.nextConn('/ws3');
    await c.waitText((m) => m.type === 'format');
    await page.click('#cam');
    const vide = () => c.binaries.filter((b) => Buffer.from(b.subarray(0, 4)).toString() === 'VIDE');
    await waitUntil(() => vide().length >= 3, 8000, 'camera frames');
    for (const f of vide()) {
      assert.deepEqual([f[4], f[5]], [0xff, 0xd8]);
      assert.ok(f.length <= 4 + 56000);
    }
    assert.equal(await page.textContent('#cam'), 'Camera on');
    await page.click('#cam');
    await waitUntil(() => vide().at(-1).length === 4, 5000, 'camera off frame');
    assert.deepEqual(errors, []);
  }, { args: ['--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream'], hello: { ...HELLO, talk: false } });
});

test('a new rate rebuilds the player; the timer and the listener count follow "people"; reactions are spaced', async () => {
  await withPage(async ({ studio, page }) => {
    await page.setViewportSize({ width: 800, height: 700 });
    await page.goto(`${studio.origin}/?diag=1`);
    const c = await studio.nextConn('/ws3');
    await c.waitText((m) => m.type === 'format');
    await page.click('#orb');
    await waitUntil(async () => /ctx running 48000/.test(await page.textContent('#diag')), 5000, '48 kHz');
    c.send({ ...HELLO, talk: false, rate: 44100 });
    await waitUntil(async () => /ctx running 44100/.test(await page.textContent('#diag')), 5000, '44.1 kHz');
    await waitUntil(async () => (await page.textContent('#sRate')) === '44.1kHz', 3000, 'rate figure');

    c.send({ type: 'people', count: 2, names: ['', 'Bo'], since: 3600 });
    await waitUntil(async () => /^⏱ 1:00:0\d$/.test(await page.textContent('#timer')), 5000, 'timer');
    assert.equal(await page.textContent('#people'), '· 2 listening');
    assert.equal(await page.textContent('#who'), 'Here: Guest, Bo');

    await page.click('#reactFab');
    await page.click('#reacts button[title="Like it"]');
    await page.click('#reactFab');
    await page.click('#reacts button[title="Stop"]');
    // A chat line after them: once the studio has it, any reaction sent before it is here too.
    await page.click('#chat');
    await page.fill('#chatText', 'after');
    await page.click('#chatForm .send');
    await c.waitText((m) => m.type === 'chat' && m.text === 'after');
    assert.deepEqual(c.texts.filter((m) => m.type === 'react'), [{ type: 'react', e: '👍' }]);
  }, { hello: { ...HELLO, talk: false } });
});

test('through the relay every URL carries the session path; the switches ios and el play cleanly', async () => {
  await withPage(async ({ studio, page, errors }) => {
    await page.setViewportSize({ width: 800, height: 700 });
    await page.goto(`${studio.origin}/s/k3x9q2/?k=t&ios=1&el=1&nortc=1`);
    const c = await studio.nextConn('/ws3');
    assert.equal(c.path, '/s/k3x9q2/ws3');
    assert.equal(c.query.ios, '1');
    c.send({ type: 'chat', from: 'studio', text: 'a b.wav', file: { id: 'f 1', size: 2048 } });
    await page.waitForSelector('.msg a', { state: 'attached' });
    assert.equal(await page.getAttribute('.msg a', 'href'), '/s/k3x9q2/file/f%201/a%20b.wav');
    assert.equal(await page.textContent('.msg .fnote'), '2 KB · tap to download');
    await c.waitText((m) => m.type === 'format');
    const stop = stream(c);
    try {
      await page.click('#orb');
      await waitUntil(async () => (await page.textContent('#pillT')) === 'Live', 8000, 'live');
      assert.equal(await page.isVisible('#micWrap'), false, 'no microphone picker on a phone');
    } finally {
      stop();
    }
    assert.deepEqual(errors, []);
  }, { args: ['--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream'] });
});

test('latency buttons: a fixed level is stored and played; Auto keeps the level in use', async () => {
  await withPage(async ({ studio, page, errors }) => {
    await page.goto(`${studio.origin}/`);
    const c = await studio.nextConn('/ws3');
    await c.waitText((m) => m.type === 'format');
    const stop = stream(c);
    try {
      await page.click('#orb');
      await waitUntil(async () => (await page.textContent('#pillT')) === 'Live', 8000, 'live');
      await page.click('#mode [data-v="2"]');
      assert.equal(await page.evaluate(() => localStorage.getItem('ruvostream.mode2')), '2');
      assert.equal(await page.textContent('#mode [data-v="3"]'), 'Auto');
      assert.equal(await page.$eval('#mode [data-v="2"]', (b) => b.classList.contains('on')), true);
      // The player keeps playing while its cushion grows to the High level's 30 ms.
      await waitUntil(async () => parseInt(await page.textContent('#sBuf'), 10) >= 30, 5000, 'the High cushion');
      assert.equal(await page.textContent('#pillT'), 'Live', 'live after the new cushion');
      await page.click('#mode [data-v="3"]');
      assert.equal(await page.textContent('#mode [data-v="3"]'), 'Auto · High');
      assert.equal(await page.evaluate(() => localStorage.getItem('ruvostream.mode2')), '3');
    } finally {
      stop();
    }
    assert.deepEqual(errors, []);
  }, { hello: { ...HELLO, talk: false } });
});
