// File exchange from Chromium against the test host: a 20 MB upload sent the way the
// listener page sends it (48 KiB slices under a buffered-amount ceiling) arrives whole,
// and a file the studio offers downloads whole, while unknown or changed files get 404.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { appendFileSync, existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launch } from './lib/browser.mjs';
import { startTestHost, testHostBuilt, TESTHOST } from './lib/testhost.mjs';

const INGEST = join(TESTHOST, '..', '..', 'ingest', 'rv-ingest');
const skip = testHostBuilt() && existsSync(INGEST) ? false : `test host or rv-ingest not built (${TESTHOST})`;
const sha = (bytes) => createHash('sha256').update(bytes).digest('hex');

let host;
let browser;
let page;
let work;

before(async () => {
  if (skip) return;
  work = mkdtempSync(join(tmpdir(), 'rv-files-'));
  host = await startTestHost({ receiveDirs: [join(work, 'in')] });
  ({ browser } = await launch());
  page = await browser.newPage();
  await page.goto(`${host.origin}/`);
});

after(async () => {
  await browser?.close();
  if (host) {
    const r = await host.stop();
    assert.equal(r.code, 0, `test host exit: ${r.stderr}`);
  }
  if (work) rmSync(work, { recursive: true, force: true });
});

test('a 20 MB upload arrives with the same SHA-256', { skip }, async () => {
  const result = await page.evaluate(async (url) => {
    const size = 20 * 1024 * 1024;
    const data = new Uint8Array(size);
    for (let at = 0; at < size; at += 65536) crypto.getRandomValues(data.subarray(at, at + 65536));
    const file = new File([data], 'take "one" é.wav');
    const digest = [...new Uint8Array(await crypto.subtle.digest('SHA-256', data))]
      .map((b) => b.toString(16).padStart(2, '0')).join('');
    const messages = [];
    const ws = new WebSocket(url);
    ws.binaryType = 'arraybuffer';
    await new Promise((resolve, reject) => {
      ws.onopen = () => ws.send(JSON.stringify({ type: 'file', name: file.name, size: file.size, who: 'Ann' }));
      ws.onclose = resolve;
      ws.onerror = reject;
      ws.onmessage = async (e) => {
        const m = JSON.parse(e.data);
        messages.push(m);
        if (!m.ready) return;
        for (let at = 0; at < file.size && ws.readyState === 1; at += 49152) {
          while (ws.bufferedAmount > 524288 && ws.readyState === 1) await new Promise((r) => setTimeout(r, 30));
          ws.send(await file.slice(at, at + 49152).arrayBuffer());
        }
      };
    });
    return { digest, messages };
  }, host.ws('/ws3/up'));
  assert.deepEqual(result.messages[0], { type: 'file', ready: true });
  assert.deepEqual(result.messages.at(-1), { type: 'file', done: true });
  // Progress after every further 256 KiB: with 48 KiB slices that is every sixth slice.
  assert.equal(result.messages.filter((m) => m.got).length, Math.floor((20 * 1024 * 1024 - 1) / (6 * 49152)));
  const saved = join(work, 'in', 'take "one" é.wav');
  assert.deepEqual(readdirSync(join(work, 'in')), ['take "one" é.wav'], 'no part file left');
  assert.equal(sha(readFileSync(saved)), result.digest);
});

test('an offered file downloads whole; unknown and changed files get 404', { skip }, async () => {
  const path = join(work, 'offer é.bin');
  const bytes = randomBytes(3 * 1024 * 1024 + 17);
  writeFileSync(path, bytes);
  // A listener admitted (its hello) before the studio offers the file to everyone present.
  await page.evaluate((url) => new Promise((admitted, reject) => {
    const ws = new WebSocket(url);
    setTimeout(() => reject(new Error('no hello')), 10000);
    window.rvOffer = new Promise((resolve, refuse) => {
      setTimeout(() => refuse(new Error('no offer')), 10000);
      ws.onmessage = (e) => {
        const m = JSON.parse(e.data);
        if (m.type === 'hello') admitted();
        if (m.type === 'chat' && m.file) resolve(m);
      };
    });
  }), host.ws('/ws3', 'v=files'));
  const studio = spawn(INGEST, ['--port', String(host.ingestPort)], { stdio: ['pipe', 'ignore', 'ignore'] });
  studio.stdin.write(`text 22 ${path}\n`);
  const offer = await page.evaluate(() => window.rvOffer);
  studio.kill('SIGTERM');
  assert.equal(offer.text, 'offer é.bin');
  assert.equal(offer.file.size, bytes.length);

  const got = await page.evaluate(async (u) => {
    const r = await fetch(u);
    const body = new Uint8Array(await r.arrayBuffer());
    const digest = [...new Uint8Array(await crypto.subtle.digest('SHA-256', body))]
      .map((b) => b.toString(16).padStart(2, '0')).join('');
    return { status: r.status, digest, disposition: r.headers.get('content-disposition') };
  }, `${host.origin}/file/${offer.file.id}/offer.bin`);
  assert.equal(got.status, 200);
  assert.equal(got.digest, sha(bytes));
  assert.equal(got.disposition, `attachment; filename="offer __.bin"; filename*=UTF-8''offer%20%C3%A9.bin`);

  const status = (u) => page.evaluate(async (u) => (await fetch(u)).status, u);
  assert.equal(await status(`${host.origin}/file/00000000000000000000000000000000`), 404);
  appendFileSync(path, 'grown');
  assert.equal(await status(`${host.origin}/file/${offer.file.id}`), 404);
});
