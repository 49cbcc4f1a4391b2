// The listener page used as a listener uses it, against the real stream server (the test
// host): names, reactions, the A/B strip, the language menu, files both ways through the
// chat sheet, and the main connection's reconnect rules.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launch, mediaFlags, waitUntil } from './lib/browser.mjs';
import { INGEST, startIngest } from './lib/ingest.mjs';
import { startTestHost, testHostBuilt } from './lib/testhost.mjs';

const skip = testHostBuilt() && existsSync(INGEST) ? false : 'test host or rv-ingest not built';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// rv-ingest as the studio (a sound source, the reference, or a chat line from the app).
const ingest = (host, args = []) => startIngest(host.ingestPort, args);

// A page in a fresh context; counts its main connections (path /ws3) and those that were
// admitted, and collects script errors.
async function openPage(browser, url, { wide = true } = {}) {
  const context = await browser.newContext({ acceptDownloads: true });
  const page = await context.newPage();
  if (wide) await page.setViewportSize({ width: 800, height: 700 });
  const errors = [];
  const mains = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('websocket', (ws) => {
    if (new URL(ws.url()).pathname !== '/ws3') return;
    const s = { at: Date.now(), hello: false, full: false, closed: false };
    mains.push(s);
    ws.on('framereceived', (f) => {
      if (typeof f.payload !== 'string') return;
      if (f.payload.includes('"type":"hello"')) s.hello = true;
      if (f.payload.includes('"type":"full"')) s.full = true;
    });
    ws.on('close', () => { s.closed = true; });
  });
  await page.goto(url);
  return { page, context, errors, mains };
}

const pill = (page) => page.textContent('#pillT');
const ready = (p) => waitUntil(async () => (await pill(p)) === 'Ready', 10000, 'Ready');

test('names, reactions and the A/B strip between two listeners', { skip }, async () => {
  const host = await startTestHost();
  const { browser, close } = await launch();
  const ref = [];
  try {
    const a = await openPage(browser, `${host.origin}/`);
    const b = await openPage(browser, `${host.origin}/`);
    await ready(a.page);
    await ready(b.page);

    // The name card: Cancel keeps nothing, Save sets and sends the name.
    assert.equal(await a.page.textContent('#nameT'), 'Add your name');
    await a.page.click('#nameBtn');
    await a.page.fill('#nameIn', 'Nobody');
    await a.page.click('#nameCancel');
    assert.equal(await a.page.textContent('#nameT'), 'Add your name');
    await a.page.click('#nameBtn');
    await a.page.fill('#nameIn', '  Ana  ');
    await a.page.click('#nameForm button[type=submit]');
    assert.equal(await a.page.textContent('#nameT'), 'Ana');
    await b.page.click('#chat');
    await waitUntil(async () => /Ana/.test(await b.page.textContent('#who')), 5000, 'name at b');
    assert.match(await b.page.textContent('#who'), /^Here: (Ana, Guest|Guest, Ana)$/);
    assert.equal(await b.page.textContent('#people'), '\u00b7 2 listening');
    await b.page.click('#chatClose');

    // A reaction floats at the other listener under the sender's name; a second one within
    // 600 ms is not sent.
    await a.page.click('#reactFab');
    await a.page.click('#reacts button[title="Love this part"]');
    await a.page.click('#reactFab');
    await a.page.click('#reacts button[title="Great"]');
    await waitUntil(async () => /\u{1F525}/u.test(await b.page.textContent('#floats')), 5000, 'reaction at b');
    assert.match(await b.page.textContent('#floats'), /Ana/);
    // A chat line from a after them: once b has it, a reaction sent before it is there too.
    await a.page.click('#chat');
    await a.page.fill('#chatText', 'after the reactions');
    await a.page.click('#chatForm .send');
    await a.page.click('#chatClose');
    await waitUntil(async () => /after the reactions/.test(await b.page.textContent('#msgs')), 5000, 'the line at b');
    assert.doesNotMatch(await b.page.textContent('#floats'), /\u{1F44F}/u, 'second reaction within 600 ms');

    // The A/B strip shows once a reference runs; a listener's B switches everyone.
    assert.equal(await a.page.isVisible('#abBar'), false);
    ref.push(ingest(host), ingest(host, ['--role', '1']));
    await a.page.waitForSelector('#abBar:not([hidden])', { timeout: 5000 });
    assert.equal(await a.page.textContent('#abLbl'), 'A \u00b7 Studio mix');
    await a.page.click('#abSeg button[data-b="1"]');
    await waitUntil(async () => (await b.page.textContent('#abLbl')).startsWith('B \u00b7 Reference'), 5000, 'B at b');
    assert.equal(await b.page.getAttribute('#abSeg button[data-b="1"]', 'aria-pressed'), 'true');
    await b.page.click('#abSeg button[data-b="0"]');
    await waitUntil(async () => (await a.page.textContent('#abLbl')) === 'A \u00b7 Studio mix', 5000, 'A at a');
    assert.deepEqual([...a.errors, ...b.errors], []);
  } finally {
    for (const r of ref) r.stop();
    await close();
    assert.equal((await host.stop()).code, 0);
  }
});

test("the fake camera's pictures reach another listener's camera tile, under the sender's name", { skip }, async () => {
  const host = await startTestHost();
  const { browser, close } = await launch({ args: mediaFlags() });
  try {
    const a = await openPage(browser, `${host.origin}/`);
    const b = await openPage(browser, `${host.origin}/`);
    for (const p of [a.page, b.page]) {
      await ready(p);
      await p.click('#orb');
    }
    await a.page.click('#nameBtn');
    await a.page.fill('#nameIn', 'Cam');
    await a.page.click('#nameForm button[type=submit]');
    await a.page.waitForSelector('#cam:not([hidden])', { timeout: 5000 });
    await a.page.click('#cam');
    await waitUntil(async () => (await a.page.textContent('#cam')) === 'Camera on', 5000, 'camera on');
    assert.equal(await a.page.isVisible('#me'), true, 'own tile');
    // The fake camera is 640 x 480: the page sends it 320 x 240.
    const size = await waitUntil(() => b.page.$eval('#peers', (p) => {
      const img = p.querySelector('.pic.peer img');
      return img && img.complete && img.naturalWidth ? [img.naturalWidth, img.naturalHeight] : null;
    }), 8000, 'peer tile at b');
    assert.deepEqual(size, [320, 240]);
    assert.equal(await b.page.textContent('#peers .pic.peer .tag'), 'Cam');
    // The picture is the camera's, not an empty frame: its pixels vary.
    const spread = await b.page.$eval('#peers .pic.peer img', (img) => {
      const c = document.createElement('canvas');
      c.width = img.naturalWidth; c.height = img.naturalHeight;
      const g = c.getContext('2d');
      g.drawImage(img, 0, 0);
      const d = g.getImageData(0, 0, c.width, c.height).data;
      let lo = 255, hi = 0;
      for (let i = 0; i < d.length; i += 4) { const y = (d[i] + d[i + 1] + d[i + 2]) / 3; lo = Math.min(lo, y); hi = Math.max(hi, y); }
      return hi - lo;
    });
    assert.ok(spread > 40, `flat camera picture (spread ${spread})`);
    assert.equal(await a.page.$$eval('#peers .pic.peer', (t) => t.length), 0, 'no tile of its own camera');
    // Camera off: the tile goes at the other listener.
    await a.page.click('#cam');
    await waitUntil(async () => (await b.page.$$('#peers .pic.peer')).length === 0, 5000, 'tile removed');
    assert.deepEqual([...a.errors, ...b.errors], []);
  } finally {
    await close();
    assert.equal((await host.stop()).code, 0);
  }
});

// The round button's text in each language, as the page's own table has it.
const TAP = { en: 'Tap to listen', de: 'Tippen zum Zuhören', fr: 'Touchez pour écouter', es: 'Toca para escuchar', hi: 'सुनने के लिए टैप करें' };

test('the five languages: the menu choice sticks, the query switch wins, chat stays as sent', { skip }, async () => {
  const host = await startTestHost();
  const { browser, close } = await launch();
  try {
    const { page, errors } = await openPage(browser, `${host.origin}/`);
    await ready(page);
    assert.equal(await page.textContent('#idle .tap'), TAP.en);
    for (const lang of ['de', 'fr', 'es', 'hi']) {
      await Promise.all([page.waitForNavigation(), page.selectOption('#links select', lang)]);
      await waitUntil(async () => (await page.textContent('#idle .tap')) === TAP[lang], 5000, lang);
      assert.equal(await page.getAttribute('html', 'lang'), lang);
    }
    // A link with lang=de wins over the stored Hindi; an unknown code falls back to it.
    await page.goto(`${host.origin}/?lang=de`);
    await waitUntil(async () => (await page.textContent('#idle .tap')) === TAP.de, 5000, 'lang=de');
    await page.goto(`${host.origin}/?lang=xx`);
    await waitUntil(async () => (await page.textContent('#idle .tap')) === TAP.hi, 5000, 'lang=xx');
    await page.waitForSelector('#reactFab:not([hidden])', { timeout: 10000 });  // admitted (the pill reads Hindi)
    await page.click('#chat');
    const studio = ingest(host);
    try {
      await studio.answered;
      studio.send('text 10 Tap to listen');
      await waitUntil(async () => (await page.$$('.msg.them')).length === 1, 5000, 'studio line');
    } finally {
      studio.stop();
    }
    assert.match(await page.textContent('.msg.them'), /Tap to listen$/);
    assert.deepEqual(errors, []);
  } finally {
    await close();
    assert.equal((await host.stop()).code, 0);
  }
});

test('a file sent from the chat sheet arrives; a studio file downloads whole', { skip }, async () => {
  const work = mkdtempSync(join(tmpdir(), 'rv-pagefiles-'));
  const host = await startTestHost({ receiveDirs: [join(work, 'in')] });
  const { browser, close } = await launch();
  try {
    const { page, errors } = await openPage(browser, `${host.origin}/`);
    await ready(page);
    await page.click('#chat');
    await page.fill('#chatName', 'Bo');
    const sent = randomBytes(3 * 1024 * 1024 + 5);
    writeFileSync(join(work, 'take 1.wav'), sent);
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('#clip')]);
    await chooser.setFiles(join(work, 'take 1.wav'));
    await waitUntil(async () => /sent to the studio/.test(await page.textContent('#msgs')), 15000, 'sent');
    assert.match(await page.textContent('#msgs'), /take 1\.wav/);
    assert.match(await page.textContent('#msgs'), /3\.0 MB · sent to the studio/);
    assert.deepEqual(readdirSync(join(work, 'in')), ['take 1.wav']);
    assert.ok(readFileSync(join(work, 'in', 'take 1.wav')).equals(sent));

    // An empty file never leaves the page.
    writeFileSync(join(work, 'empty.txt'), '');
    const [c2] = await Promise.all([page.waitForEvent('filechooser'), page.click('#clip')]);
    await c2.setFiles(join(work, 'empty.txt'));
    await waitUntil(async () => /That file is empty\./.test(await page.textContent('#msgs')), 5000, 'empty');

    const offered = randomBytes(200 * 1024 + 3);
    const path = join(work, 'mix v2.bin');
    writeFileSync(path, offered);
    const studio = ingest(host);
    try {
      await studio.answered;
      studio.send(`text 22 ${path}`);
      await page.waitForSelector('.msg.them a', { timeout: 5000 });
    } finally {
      studio.stop();
    }
    assert.match(await page.textContent('.msg.them'), /mix v2\.bin/);
    assert.match(await page.textContent('.msg.them'), /200 KB · tap to download/);
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('.msg.them a')]);
    assert.equal(download.suggestedFilename(), 'mix v2.bin');
    assert.ok(readFileSync(await download.path()).equals(offered));
    assert.deepEqual(errors, []);
  } finally {
    await close();
    assert.equal((await host.stop()).code, 0);
    rmSync(work, { recursive: true, force: true });
  }
});

test('reconnects: after a close, after "full", never under the password card, once after a restart', { skip }, async () => {
  let host = await startTestHost({ maxListeners: 1 });
  const { browser, close } = await launch();
  try {
    const a = await openPage(browser, `${host.origin}/`);
    await ready(a.page);
    // A second listener is turned away as full and tries again every 5 s, not sooner.
    const b = await openPage(browser, `${host.origin}/`);
    await waitUntil(() => b.mains.some((s) => s.full), 5000, 'full');
    await waitUntil(async () => /This session is full/.test(await b.page.textContent('#hint')), 5000, 'full hint');
    // The page's own 5 s wait after "full" is what is tested: nothing to wait on but its window.
    await sleep(3000);
    assert.equal(b.mains.length, 1, 'no retry within 5 s of "full"');
    // A place opens: b is admitted at its next try.
    await a.context.close();
    await waitUntil(() => b.mains.some((s) => s.hello), 8000, 'b admitted');
    assert.equal(b.mains.length, 2);

    // The server goes away: tries every 800 ms meanwhile, then exactly one admitted socket.
    const offset = host.portOffset;
    assert.equal((await host.stop()).code, 0);
    const down = Date.now();
    // Counts the tries the page makes in a window of its 800 ms retry rule.
    await sleep(2500);
    const tries = b.mains.filter((s) => s.at >= down).length;
    assert.ok(tries >= 2 && tries <= 4, `${tries} tries in 2.5 s`);
    host = await startTestHost({ maxListeners: 1, portOffset: offset });
    await waitUntil(() => b.mains.filter((s) => s.at >= down && s.hello).length === 1, 5000, 'readmitted');
    // A window in which a second, stray reconnect would have opened.
    await sleep(2000);
    const after = b.mains.filter((s) => s.at >= down);
    assert.equal(after.filter((s) => s.hello).length, 1);
    assert.equal(after.filter((s) => !s.closed).length, 1, 'one open main connection');
    assert.equal(await pill(b.page), 'Ready');
    assert.deepEqual([...a.errors, ...b.errors], []);
  } finally {
    await close();
    assert.equal((await host.stop()).code, 0);
  }

  // Under the password card the page does not try again until a password is entered.
  host = await startTestHost({ password: 'secret' });
  const second = await launch();
  try {
    const p = await openPage(second.browser, `${host.origin}/`);
    await p.page.waitForSelector('#pwAsk:not([hidden])');
    // Longer than the retry rule's 800 ms, several times over: the card holds it back.
    await sleep(2500);
    assert.equal(p.mains.length, 1, 'no reconnect while the card is open');
    await p.page.fill('#pwIn', 'secret');
    await p.page.click('#pwForm button[type=submit]');
    await ready(p.page);
    assert.equal(p.mains.length, 2);
    assert.deepEqual(p.errors, []);
  } finally {
    await second.close();
    assert.equal((await host.stop()).code, 0);
  }
});
