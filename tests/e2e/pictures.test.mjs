// Real encoded pictures in the served page: the test host runs a known picture through the
// studio's encoders (JPEG tiles, full and light H.264) and headless Chromium draws it. The
// canvases are read back at known points; a change of one tile redraws that tile only.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { launch, recordSockets, waitUntil } from './lib/browser.mjs';
import { startTestHost, testHostBuilt } from './lib/testhost.mjs';

const skip = testHostBuilt() ? false : 'test host not built';

// The "quad" picture of the test host: 320 x 240, quadrants red, green / blue, white;
// "quad-changed" adds a yellow square over 32..96 (inside the first 128 x 128 tile).
const RED = [255, 0, 0];
const GREEN = [0, 255, 0];
const BLUE = [0, 0, 255];
const WHITE = [255, 255, 255];
const YELLOW = [255, 255, 0];
const MAGENTA = [255, 0, 255];
const QUAD = [[145, 100, RED], [240, 40, GREEN], [80, 200, BLUE], [240, 200, WHITE], [64, 64, RED]];
const CHANGED = [[145, 100, RED], [240, 40, GREEN], [80, 200, BLUE], [240, 200, WHITE], [64, 64, YELLOW],
  [112, 112, RED]];
// Codec loss: JPEG at quality 50 and H.264 through 4:2:0 chroma stay well within this.
const TOLERANCE = 48;

// The page's three picture variants: no WebCodecs gives JPEG tiles; "lo=1" in the page's
// address asks for the light H.264.
const VARIANTS = [
  { name: 'jpeg', path: '/', noDecoder: true, flags: 0x0, query: (q) => !q.has('h') },
  { name: 'h264', path: '/', flags: 0x4, query: (q) => q.get('h') === '1' && !q.has('lo') },
  { name: 'light', path: '/?lo=1', flags: 0xc, query: (q) => q.get('h') === '1' && q.get('lo') === '1' },
];

async function openViewer(browser, origin, v) {
  const context = await browser.newContext();
  if (v.noDecoder) await context.addInitScript(() => { window.VideoDecoder = undefined; });
  const page = await context.newPage();
  const errors = [];
  page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
  page.on('pageerror', (e) => errors.push(String(e)));
  const sockets = recordSockets(page);
  await page.goto(origin + v.path);
  await waitUntil(async () => (await page.textContent('#pillT')) === 'Ready', 10000, `${v.name} ready`);
  // The studio already shares: the tap to listen opens the pictures.
  await page.click('#orb');
  const screen = () => sockets.find((s) => new URL(s.url).pathname === '/ws3/screen');
  await waitUntil(screen, 10000, `${v.name} picture connection`);
  return { ...v, page, errors, screen };
}

// The colour at each [x, y, rgb] point of a channel's canvas, as [x, y, got, want].
async function colours(page, points, ch = 0) {
  const got = await page.$eval(ch ? '#scr1' : '#scr', (cv, pts) => {
    const g = cv.getContext('2d');
    return pts.map(([x, y]) => [...g.getImageData(x, y, 1, 1).data].slice(0, 3));
  }, points);
  return points.map(([x, y, want], i) => [x, y, got[i], want]);
}

const close = (a, b) => a.every((c, i) => Math.abs(c - b[i]) <= TOLERANCE);

async function waitColours(viewer, points, what, ch = 0) {
  let last;
  try {
    await waitUntil(async () => {
      last = await colours(viewer.page, points, ch);
      return last.every(([, , got, want]) => close(got, want));
    }, 10000, `${viewer.name}: ${what}`);
  } catch (e) {
    throw new Error(`${e.message}: ${JSON.stringify(last)}`);
  }
}

const canvasSize = (page, ch = 0) => page.$eval(ch ? '#scr1' : '#scr', (cv) => [cv.width, cv.height]);

// Picture frames a viewer received: flags, channel, size, the u16 at 6 and, for JPEG, the
// tiles' places and sizes.
function frames(viewer) {
  return viewer.screen().received.filter((p) => typeof p !== 'string').map((p) => {
    const b = Buffer.from(p);
    const f = { flags: b[0], ch: b[1], w: b.readUInt16LE(2), h: b.readUInt16LE(4), third: b.readUInt16LE(6) };
    if (!(b[0] & 0x4)) {
      f.tiles = [];
      for (let at = 8, i = 0; i < f.third && at + 12 <= b.length; i++) {
        f.tiles.push([b.readUInt16LE(at), b.readUInt16LE(at + 2), b.readUInt16LE(at + 4), b.readUInt16LE(at + 6)]);
        at += 12 + b.readUInt32LE(at + 8);
      }
    }
    return f;
  });
}

async function withHost(fn) {
  const host = await startTestHost();
  const { browser, close: closeBrowser } = await launch();
  try {
    await fn({ host, browser });
  } finally {
    await closeBrowser();
    const r = await host.stop();
    assert.equal(r.code, 0, `test host exit: ${r.stderr}`);
  }
}

test('the screen picture reaches JPEG, full and light H.264 viewers; a change redraws only its tile', { skip }, async () => {
  await withHost(async ({ host, browser }) => {
    await host.cmd('testpicture 0 quad 60');
    const viewers = await Promise.all(VARIANTS.map((v) => openViewer(browser, host.origin, v)));
    for (const v of viewers) {
      const q = new URL(v.screen().url).searchParams;
      assert.ok(v.query(q), `${v.name} asks for its variant: ${v.screen().url}`);
      await waitColours(v, QUAD, 'the quadrants drawn');
      assert.deepEqual(await canvasSize(v.page), [320, 240], v.name);
      const fs = frames(v);
      assert.ok(fs.length > 0 && fs.every((f) => (f.flags & 0xc) === v.flags && f.ch === 0), `${v.name} frames`);
      assert.equal(fs[0].flags & 0x1, 1, `${v.name}: the first frame is a key`);
    }
    const [jpeg, h264, light] = viewers;
    assert.equal(frames(jpeg)[0].tiles.length, 6, 'a key carries every tile of 320 x 240');

    // The H.264 capture stamp is the studio's wall clock, as the page's picture age reads it.
    for (const v of [h264, light]) {
      const stamp = frames(v).at(-1).third;
      const age = (((Date.now() % 65536) - stamp) % 65536 + 65536) % 65536;
      assert.ok(age < 5000, `${v.name}: stamp ${stamp} is ${age} ms old`);
      const shown = await waitUntil(async () => /^(\d+)ms \((\d+) arrive\)$/.exec(await v.page.textContent('#sVid')),
        5000, `${v.name} picture age`);
      assert.ok(Number(shown[2]) < 2000, `${v.name} arrival age ${shown[0]}`);
    }

    // Paint a mark over the bottom right tile: a delta of the first tile leaves it alone.
    await jpeg.page.$eval('#scr', (cv) => { const g = cv.getContext('2d'); g.fillStyle = '#f0f'; g.fillRect(260, 140, 60, 100); });
    const before = frames(jpeg).length;
    await host.cmd('testpicture 0 quad-changed 60');
    for (const v of viewers) await waitColours(v, CHANGED, 'the changed tile drawn');
    await waitColours(jpeg, [[290, 190, MAGENTA]], 'the untouched tile kept');
    const delta = frames(jpeg).slice(before);
    assert.deepEqual(delta.map((f) => [f.flags, f.tiles]), [[0, [[0, 0, 128, 128]]]], 'one delta frame, one tile');

    await host.cmd('testpicture 0 quad 0');
    for (const v of viewers) assert.deepEqual(v.errors, [], v.name);
  });
});

test('the studio camera picture reaches JPEG and H.264 viewers', { skip }, async () => {
  await withHost(async ({ host, browser }) => {
    await host.cmd('testpicture 1 quad 60');
    const viewers = await Promise.all(VARIANTS.slice(0, 2).map((v) => openViewer(browser, host.origin, v)));
    for (const v of viewers) {
      await waitColours(v, QUAD, 'the camera quadrants drawn', 1);
      assert.deepEqual(await canvasSize(v.page, 1), [320, 240], v.name);
      assert.ok(frames(v).every((f) => f.ch === 1 && (f.flags & 0xc) === v.flags), `${v.name} frames`);
      assert.deepEqual(v.errors, [], v.name);
    }
    assert.deepEqual(frames(viewers[0])[0].tiles, [[0, 0, 320, 240]], 'the camera sends one whole tile');
    await host.cmd('testpicture 1 quad 0');
  });
});
