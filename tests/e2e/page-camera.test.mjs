// The listener page's camera against a scripted studio: a picture of at most 56000 bytes
// goes out as "VIDE" + JPEG, a larger one is not sent. The page's JPEG encoder is wrapped
// so that its pictures come out at exactly 56000 and 56001 bytes in turn.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { launch, waitUntil } from './lib/browser.mjs';
import { startFakeStudio, HELLO } from '../page/lib/fakestudio.mjs';

test('camera pictures over 56000 bytes are not sent', async () => {
  const studio = await startFakeStudio({
    onConn: (c) => { if (c.path.endsWith('/ws3')) c.send({ ...HELLO, talk: false }); },
  });
  const { browser, close } = await launch({
    args: ['--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream'],
  });
  try {
    const page = await (await browser.newContext()).newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.addInitScript(() => {
      const encode = HTMLCanvasElement.prototype.toBlob;
      window.__rvJpegs = 0;
      HTMLCanvasElement.prototype.toBlob = function (done, type, quality) {
        encode.call(this, (blob) => {
          if (!blob || type !== 'image/jpeg') return done(blob);
          const size = window.__rvJpegs++ % 2 ? 56001 : 56000;
          blob.arrayBuffer().then((bytes) => {
            const out = new Uint8Array(size);
            out.set(new Uint8Array(bytes).subarray(0, size));
            done(new Blob([out], { type: 'image/jpeg' }));
          });
        }, type, quality);
      };
    });
    await page.goto(`${studio.origin}/`);
    const c = await studio.nextConn('/ws3');
    await c.waitText((m) => m.type === 'format');
    await page.click('#cam');
    const vide = () => c.binaries.filter((b) => Buffer.from(b.subarray(0, 4)).toString() === 'VIDE');
    await waitUntil(async () => vide().length >= 3 && (await page.evaluate(() => window.__rvJpegs)) >= 7,
      10000, 'camera pictures of both sizes');
    const sizes = new Set(vide().map((f) => f.length - 4));
    assert.deepEqual([...sizes], [56000], 'only the pictures of at most 56000 bytes go out');
    assert.deepEqual(errors, []);
  } finally {
    await close();
    await studio.stop();
  }
});
