// Studio pictures in a real Chromium page: the screen channel's test picture and the test
// pattern camera, captured and encoded by the app's own picture channels, drawn on the
// page's canvases as JPEG tiles (plain http) and as H.264 (a secure origin); the camera's
// refused and missing states as the viewers see them.
// Run by ctest (capture_pictures_browser) with RV_CAPTURE_HOST set.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { launch } from '../e2e/lib/browser.mjs';

const HOST = process.env.RV_CAPTURE_HOST || '';
const skip = existsSync(HOST) ? false : `capture host not built (${HOST || 'RV_CAPTURE_HOST unset'})`;
const hosts = new Set();
process.on('exit', () => { for (const p of hosts) p.kill('SIGKILL'); });

async function waitUntil(check, ms, what) {
  const end = Date.now() + ms;
  for (;;) {
    if (await check()) return;
    if (Date.now() > end) throw new Error(`timed out: ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// The host on a free port offset (retried when the ports are taken).
async function startHost(args, env = {}) {
  for (let attempt = 0; attempt < 6; attempt++) {
    const offset = 40 * (5 + Math.floor(Math.random() * 546));
    const clean = Object.fromEntries(Object.entries(process.env).filter(([k]) => !k.startsWith('RUVOSTREAM_')));
    const proc = spawn(HOST, ['--port-offset', String(offset), ...args], {
      env: { ...clean, ...env }, stdio: ['pipe', 'pipe', 'inherit'],
    });
    hosts.add(proc);
    const port = await new Promise((resolve) => {
      let p = 0;
      const lines = createInterface({ input: proc.stdout });
      lines.on('line', (l) => {
        if (l.startsWith('listener-port ')) p = Number(l.slice(14));
        if (l === 'ready') resolve(p);
      });
      proc.on('exit', () => resolve(0));
    });
    if (port) {
      return {
        port,
        stop: () => new Promise((resolve) => {
          proc.on('exit', resolve);
          proc.stdin.end('quit\n');
          setTimeout(() => proc.kill('SIGKILL'), 5000);
        }).finally(() => hosts.delete(proc)),
      };
    }
    hosts.delete(proc);
  }
  throw new Error('capture host did not start');
}

let browser;
after(async () => { if (browser) await browser.close(); });

async function openPage(host, origin) {
  if (!browser) browser = await launch({ args: ['--host-resolver-rules=MAP studio.test 127.0.0.1'] });
  const page = await browser.browser.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(`${origin.replace('PORT', host.port)}/`);
  await page.click('#orb');
  // Pictures open by themselves when the studio announces them; else by the button.
  await waitUntil(async () => !(await page.$eval('#screen', (b) => b.hidden)), 10000, 'pictures offered');
  if ((await page.textContent('#screen')) !== 'Hide video') await page.click('#screen');
  return { page, errors };
}

const pixel = (page, sel, x, y) =>
  page.$eval(sel, (cv, [px, py]) => [...cv.getContext('2d').getImageData(px, py, 1, 1).data], [x, y]);
const near = (got, want, tol = 40) => want.every((v, i) => Math.abs(got[i] - v) <= tol);
async function assertPixel(page, sel, x, y, want) {
  const got = await pixel(page, sel, x, y);
  assert.ok(near(got, want), `${sel} at ${x},${y}: ${got} for ${want}`);
}

for (const [name, origin] of [['JPEG tiles', 'http://studio.test:PORT'], ['H.264', 'http://127.0.0.1:PORT']]) {
  test(`screen test picture and test pattern camera are drawn (${name})`, { skip, timeout: 60000 }, async () => {
    const host = await startHost(['--view', '6', '--fake-screen'], { RUVOSTREAM_TESTCAMERA: 'pattern' });
    try {
      const { page, errors } = await openPage(host, origin);
      await waitUntil(async () => page.$eval('#wait0', (w) => w.hidden), 15000, 'screen drawn');
      await waitUntil(async () => page.$eval('#wait1', (w) => w.hidden), 15000, 'camera drawn');
      // The screen picture: 1280 x 720 at most 960 wide for the light variant; the canvas
      // takes the picture's own size.
      const [sw, sh] = await page.$eval('#scr', (cv) => [cv.width, cv.height]);
      assert.ok(sw >= 960 && sh >= 540, `${sw}x${sh}`);
      const sx = sw / 1280, sy = sh / 720;
      // Background, the first bar (0.2, 0.45, 0.9) near the top, the last (0.7, 0.45, 0.4) lowest.
      await assertPixel(page, '#scr', Math.round(100 * sx), Math.round(50 * sy), [33, 33, 36]);
      await assertPixel(page, '#scr', Math.round(500 * sx), Math.round(115 * sy), [51, 115, 230]);
      await assertPixel(page, '#scr', Math.round(600 * sx), Math.round(565 * sy), [179, 115, 102]);
      // The camera: bars from white on the left to black on the right.
      const [cw, ch] = await page.$eval('#scr1', (cv) => [cv.width, cv.height]);
      assert.ok(cw >= 480 && ch >= 360, `${cw}x${ch}`);
      await assertPixel(page, '#scr1', Math.round(cw * 0.03), Math.round(ch * 0.1), [235, 235, 235]);
      await assertPixel(page, '#scr1', Math.round(cw * 0.97), Math.round(ch * 0.1), [16, 16, 16]);
      assert.deepEqual(errors, []);
    } finally {
      await host.stop();
    }
  });
}

test('a refused camera tells the viewers; a missing one leaves them waiting', { skip, timeout: 60000 }, async () => {
  for (const [mode, note] of [
    ['refused', /allow the camera on their computer/],
    ['missing', /Waiting for the studio’s camera/],
  ]) {
    const host = await startHost(['--view', '4'], { RUVOSTREAM_TESTCAMERA: mode });
    try {
      const { page } = await openPage(host, 'http://studio.test:PORT');
      await waitUntil(async () => note.test(await page.textContent('#wait1')), 10000, `${mode} note`);
      await new Promise((r) => setTimeout(r, 500));
      assert.equal(await page.$eval('#wait1', (w) => w.hidden), false, `${mode}: no picture is drawn`);
      assert.match(await page.textContent('#wait1'), note);
    } finally {
      await host.stop();
    }
  }
});
