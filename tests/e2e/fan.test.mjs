// Listeners through the relay's fan-out: relay, agent and the test host on loopback, with
// Chromium listeners. Sound comes from one shared feed per format, everything personal
// over each listener's control connection, pictures from one feed per variant.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import path from 'node:path';
import { startAccounts } from '../../tools/accounts/accounts.mjs';
import { launch, waitUntil } from './lib/browser.mjs';
import { rawWebSocket } from './lib/rawws.mjs';
import { startTestHost, testHostBuilt, passwordHash } from './lib/testhost.mjs';
import { dataDir, relayBin, repo, sleep, startAgent, startRelay } from '../relay/relayrig.mjs';
import fs from 'node:fs';

const SECRET = 'id-secret-for-tests';
const TOKEN = 'b'.repeat(64);
const FAN_KEY = 'c'.repeat(32);
const PASSWORD = 'copper kettle 4';
const PK = passwordHash(PASSWORD);
const SHARE = 'share7token';
const INGEST = path.join(process.env.RV_BUILD || path.join(repo, 'build'), 'tools', 'ingest', 'rv-ingest');
// The quality loop looks every 300 ms instead of 2 s, so the return to sharp pictures (15
// quiet looks) takes 4.5 s here; read by the relay at its first look.
process.env.RVRELAY_TEST_QUALITY_EVERY_MS = '300';
const skip = !testHostBuilt() || !fs.existsSync(relayBin) ? 'relay or test host not built' : false;

let accounts, host, relay, agent, browser, closeBrowser, link, ingest;
before(async () => {
  if (skip) return;
  accounts = await startAccounts();
  accounts.addToken(TOKEN, { ref: 'acct-fan' });
  host = await startTestHost({ password: PASSWORD, fanKey: FAN_KEY, shareToken: SHARE });
  relay = await startRelay({ data: dataDir({ 'id.secret': SECRET, 'owner.key': 'owner-key' }), api: accounts.url });
  agent = startAgent({ server: relay.base, port: host.listenerPort, token: TOKEN, fanKey: FAN_KEY });
  link = await agent.link();
  ingest = spawn(INGEST, ['--port', String(host.ingestPort)], { stdio: ['pipe', 'ignore', 'ignore'] });
  ingest.stdin.on('error', () => {});
  ingest.stdin.write('tone 440 600\n');
  ({ browser, close: closeBrowser } = await launch());
});
after(async () => {
  ingest?.kill('SIGTERM');
  await closeBrowser?.();
  await agent?.stop();
  await relay?.stop();
  await host?.stop();
  await accounts?.close();
});

function helpers() {
  window.rvf = {
    socks: [],
    open(url, first = []) {
      const ws = new WebSocket(url);
      ws.binaryType = 'arraybuffer';
      const s = { ws, texts: [], raws: [], bins: 0, counters: [], blocks: [], pictures: 0, closed: false };
      ws.onopen = () => { for (const m of first) ws.send(m); };
      ws.onmessage = (e) => {
        if (typeof e.data === 'string') { s.raws.push(e.data); s.texts.push(JSON.parse(e.data)); return; }
        s.bins++;
        const b = new Uint8Array(e.data);
        if (b.length < 16) return;
        const dv = new DataView(e.data);
        s.counters.push(dv.getUint32(0, true));
        // [counter, flags, bytes]
        s.blocks.push([dv.getUint32(0, true), dv.getUint32(4, true), b.length]);
      };
      ws.onclose = () => { s.closed = true; };
      return this.socks.push(s) - 1;
    },
    send(i, m) { this.socks[i].ws.send(typeof m === 'string' ? m : JSON.stringify(m)); },
    raws(i) { return this.socks[i].raws; },
    info(i) { const s = this.socks[i]; return { texts: s.texts, bins: s.bins, closed: s.closed, counters: s.counters }; },
    blocks(i, from = 0) { return this.socks[i].blocks.slice(from); },
  };
}

test('sound, chat and a wrong password through the fan-out', { skip }, async () => {
  const page = await browser.newPage();
  await page.goto(`${link}/?k=${SHARE}`);
  await page.evaluate(helpers);
  const ws = (q) => `${link.replace('http', 'ws')}/ws3?k=${SHARE}&${q}`;
  const a = await page.evaluate((u) => window.rvf.open(u, [JSON.stringify({ type: 'name', name: 'Ann' })]), ws(`pk=${PK}`));
  const b = await page.evaluate((u) => window.rvf.open(u, [JSON.stringify({ type: 'name', name: 'Bo' })]), ws(`pk=${PK}`));
  const wrong = await page.evaluate((u) => window.rvf.open(u), ws(`pk=${passwordHash('nope')}`));
  const info = (i) => page.evaluate((j) => window.rvf.info(j), i);
  for (const i of [a, b]) {
    await waitUntil(async () => (await info(i)).texts.some((m) => m.type === 'hello'), 10000, 'hello');
    await waitUntil(async () => (await info(i)).bins > 20, 10000, 'sound blocks through the feed');
    const { counters } = await info(i);
    for (let k = 1; k < counters.length; k++) assert.ok(counters[k] > counters[k - 1], 'blocks in order');
  }
  await page.evaluate((i) => window.rvf.send(i, { type: 'chat', text: '"rtc-offer"' }), a);
  await waitUntil(async () => (await info(b)).texts.some((m) => m.type === 'chat' && m.text === '"rtc-offer"'
    && m.name === 'Ann'), 10000, 'the chat that mentions rtc-offer, forwarded as a chat');
  await waitUntil(async () => (await info(a)).texts.some((m) => m.type === 'people' && m.names.includes('Bo')),
    10000, 'names through the control connection');
  // The studio answers a type it does not know with the message itself: what the relay
  // forwarded is the listener's bytes as sent, blanks and escapes included.
  const odd = '{ "type" : "echo-check", "text":"\\"rtc-offer\\" \\u00e9",  "format":{"type":"format"} }';
  await page.evaluate(([i, t]) => window.rvf.send(i, t), [a, odd]);
  await waitUntil(() => page.evaluate(([i, t]) => window.rvf.raws(i).includes(t), [a, odd]), 10000,
    'the unknown message back, byte for byte');
  await waitUntil(async () => (await info(wrong)).closed, 10000, 'the wrong password closed');
  const w = await info(wrong);
  assert.ok(w.texts.some((m) => m.type === 'password' && m.wrong), JSON.stringify(w.texts));
  assert.equal(w.bins, 0);
  await page.close();
});

test('pictures through the fan-out: replay for newcomers and a refused password', { skip }, async () => {
  const page = await browser.newPage();
  await page.goto(`${link}/?k=${SHARE}`);
  await page.evaluate(helpers);
  const ws = (q) => `${link.replace('http', 'ws')}/ws3/screen?k=${SHARE}&${q}`;
  const info = (i) => page.evaluate((j) => window.rvf.info(j), i);
  const first = await page.evaluate((u) => window.rvf.open(u), ws(`pk=${PK}&h=1`));
  // The relay joins the new viewer to its feed just after the upgrade: the studio sends its
  // key and delta again until the viewer has both.
  await waitUntil(async () => {
    host.cmd('picture 0 h264 1 2000');
    host.cmd('picture 0 h264 0 500');
    return (await info(first)).bins >= 2;
  }, 10000, 'pictures on the sharp feed');
  const late = await page.evaluate((u) => window.rvf.open(u), ws(`pk=${PK}&h=1`));
  await waitUntil(async () => (await info(late)).bins >= 2, 10000, 'the group replayed to a newcomer');
  const refused = await page.evaluate((u) => window.rvf.open(u), ws(`pk=${passwordHash('nope')}&h=1`));
  await waitUntil(async () => (await info(refused)).closed, 10000, 'refused');
  assert.equal((await info(refused)).bins, 0);
  await page.close();
});

const FORMAT_BITS = { f32: 0, s24: 0x100, s16: 0x200, aac: 0x400 };
const FRAME_BYTES = { f32: 8, s24: 6, s16: 4 };

// Sound blocks of one format in order; PCM blocks follow each other without a gap (each
// counter is the previous one plus its frames). AAC blocks may skip while the encoder fills.
function assertBlocks(blocks, format, what) {
  assert.ok(blocks.length >= 10, `${what}: ${blocks.length} blocks`);
  for (const [, flags] of blocks) assert.equal(flags & 0x700, FORMAT_BITS[format], `${what}: format bits`);
  for (let k = 1; k < blocks.length; k++) {
    const [prev, , bytes] = blocks[k - 1];
    if (format === 'aac') assert.ok(blocks[k][0] > prev, `${what}: in order at ${k}`);
    else assert.equal(blocks[k][0], prev + (bytes - 16) / FRAME_BYTES[format], `${what}: no gap at ${k}`);
  }
}

// Blocks of the socket received from `from` on, once at least `n` of them are there.
async function blocksAfter(page, i, from, n, what) {
  return waitUntil(async () => {
    const b = await page.evaluate(([j, f]) => window.rvf.blocks(j, f), [i, from]);
    return b.length >= n && b;
  }, 15000, what);
}

async function listenerPage() {
  const page = await browser.newPage();
  await page.goto(`${link}/?k=${SHARE}`);
  await page.evaluate(helpers);
  const open = (q, first = []) => page.evaluate(([u, f]) => window.rvf.open(u, f),
    [`${link.replace('http', 'ws')}/${q}`, first.map((m) => JSON.stringify(m))]);
  const info = (i) => page.evaluate((j) => window.rvf.info(j), i);
  const send = (i, m) => page.evaluate(([j, mm]) => window.rvf.send(j, mm), [i, m]);
  const count = (i) => page.evaluate((j) => window.rvf.blocks(j).length, i);
  return { page, open, info, send, count };
}

test('two listeners per sound format get its blocks from the shared feeds; reactions reach the others', { skip }, async () => {
  const { page, open, info, send, count } = await listenerPage();
  // [asked, delivered]: an unknown value gets what the studio gives it, 24-bit, and is never
  // put into a studio request.
  const formats = [['f32', 'f32'], ['s16', 's16'], ['s24', 's24'], ['aac', 'aac'], ['x&h=1', 's24']];
  const socks = [];
  for (const [asked, delivered] of formats) {
    // One says its format before the studio's hello, the other once greeted.
    const early = await open(`ws3?k=${SHARE}&pk=${PK}`, [{ type: 'name', name: `${asked}-1` }, { type: 'format', value: asked }]);
    const late = await open(`ws3?k=${SHARE}&pk=${PK}`, [{ type: 'name', name: `${asked}-2` }]);
    socks.push({ asked, delivered, early, late });
  }
  for (const { asked, late } of socks) {
    await waitUntil(async () => (await info(late)).texts.some((m) => m.type === 'hello'), 10000, `hello ${asked}`);
    await send(late, { type: 'format', value: asked });
  }
  const marks = new Map();
  for (const s of socks) for (const i of [s.early, s.late]) marks.set(i, await count(i));
  for (const { asked, delivered, early, late } of socks) {
    for (const i of [early, late]) {
      const got = await blocksAfter(page, i, marks.get(i), 40, `${asked} blocks`);
      // The late one may still get a few 16-bit blocks before its move lands.
      const from = got.findIndex(([, flags]) => (flags & 0x700) === FORMAT_BITS[delivered]);
      assertBlocks(got.slice(Math.max(from, 0)), delivered, `listener ${i} asking ${asked}`);
    }
  }
  await send(socks[0].early, { type: 'react', e: '\u{1F44D}' });
  for (const { asked, early, late } of socks) {
    for (const i of early === socks[0].early ? [late] : [early, late]) {
      await waitUntil(async () => (await info(i)).texts.some((m) => m.type === 'react' && m.e === '\u{1F44D}'
        && m.name === 'f32-1'), 10000, `the reaction at ${asked} listener ${i}`);
    }
  }
  assert.ok(!(await info(socks[0].early)).texts.some((m) => m.type === 'react'), 'not back to its sender');

  // A sign-out drops every studio connection to 16-bit; after the sign-in's hello each feed
  // says its format again, so the listeners are back on theirs.
  host.cmd('signout');
  await waitUntil(async () => (await info(socks[0].early)).texts.some((m) => m.type === 'hello' && m.locked),
    10000, 'the signed-out hello');
  host.cmd('signin');
  await waitUntil(async () => {
    const t = (await info(socks[0].early)).texts;
    return t.findLastIndex((m) => m.type === 'hello' && !m.locked) > t.findLastIndex((m) => m.type === 'hello' && m.locked);
  }, 10000, 'the signed-in hello');
  for (const { asked, delivered, early } of socks) {
    const mark = await count(early);
    const got = await blocksAfter(page, early, mark, 40, `${asked} blocks after the sign-in`);
    assertBlocks(got.slice(-20), delivered, `${asked} after the sign-in`);
  }
  await page.close();
});

// A WebSocket client in node that can stop reading: once its socket is paused, what the
// relay writes piles up in the kernel and then in the relay's queue for it.
const rawListener = (target) => rawWebSocket(relay.port, target);

test('a stalled listener drops only its own blocks and is closed; the others keep every block', { skip }, async () => {
  const { page, open, info, count } = await listenerPage();
  const a = await open(`ws3?k=${SHARE}&pk=${PK}`, [{ type: 'name', name: 'Steady' }]);
  const b = await open(`ws3?k=${SHARE}&pk=${PK}`, [{ type: 'format', value: 's16' }]);
  const target = `/s/${link.split('/s/')[1]}/ws3?k=${SHARE}&pk=${PK}`;
  // One never reads after its upgrade; one pauses for three seconds, far more than its
  // queue holds, and reads again.
  const stalled = await rawListener(target);
  stalled.s.pause();
  stalled.sendText(JSON.stringify({ type: 'name', name: 'Stalled' }));
  const paused = await rawListener(target);
  paused.sendText(JSON.stringify({ type: 'name', name: 'Paused' }));
  const people = async () => (await info(a)).texts.findLast((m) => m.type === 'people')?.names || [];
  await waitUntil(async () => (await people()).includes('Stalled') && (await people()).includes('Paused'),
    10000, 'both admitted');
  const marks = [await count(a), await count(b)];
  const blocks = (c) => c.frames.filter(([op, p]) => op === 2 && p.length >= 16)
    .map(([, p]) => [p.readUInt32LE(0), p.readUInt32LE(4), p.length]);
  const gaps = (list) => list.filter((x, k) => k > 0 && x[0] !== list[k - 1][0] + (list[k - 1][2] - 16) / 4).length;
  await waitUntil(() => blocks(paused).length > 20, 10000, 'blocks before the pause');
  // The pause is the behaviour under test: long enough for its queue at the relay to overflow.
  paused.s.pause();
  await sleep(3000);
  const before = blocks(paused).length;
  paused.s.resume();
  // The newest blocks after a gap: what did not fit its queue was dropped for it alone.
  await waitUntil(() => gaps(blocks(paused)) > 0 && blocks(paused).length > before + 60, 10000, 'blocks after a gap');
  // The one that never reads: its writes wait until the relay gives up on it.
  await waitUntil(async () => !(await people()).includes('Stalled'), 30000, 'the stalled listener closed by the relay');
  assert.ok((await people()).includes('Paused'), 'the paused one is still there');
  for (const [k, i] of [a, b].entries()) {
    const got = await page.evaluate(([j, f]) => window.rvf.blocks(j, f), [i, marks[k]]);
    assertBlocks(got, 's16', `listener ${i} beside the stalled ones`);
  }
  stalled.s.resume();
  await waitUntil(() => stalled.closed, 10000, 'its connection closed');
  for (const c of [stalled, paused]) {
    const got = blocks(c);
    for (let k = 1; k < got.length; k++) assert.ok(got[k][0] > got[k - 1][0], 'its blocks in order');
  }
  paused.s.destroy();
  await page.close();
});

test('an H.264 listener that drops pictures moves to the light variant and back to sharp', { skip }, async () => {
  const id = link.split('/s/')[1];
  const viewer = await rawListener(`/s/${id}/ws3/screen?k=${SHARE}&pk=${PK}&h=1`);
  // Picture frames: byte 0 bit 0 key, 0x4 H.264, 0x8 light; `size` tells ours apart.
  const pictures = (from = 0) => viewer.frames.slice(from).filter(([op]) => op === 2)
    .map(([, p]) => ({ key: (p[0] & 1) === 1, light: (p[0] & 8) !== 0, size: p.length }));
  const light = relay.err.length;
  // The studio starts a new viewer at a key picture.
  await waitUntil(async () => {
    host.cmd('picture 0 h264 1 1000');
    await sleep(200);
    return pictures().some((p) => p.key && p.size === 1008);
  }, 10000, 'a first key picture');
  viewer.s.pause();
  // Big pictures, a key in every ten, while it does not read: its kernel buffers fill, then
  // the deltas no longer fit its queue and count as drops.
  for (let i = 0; i < 500 && !relay.err.slice(light).includes(`picture quality for a listener of ${id}: light`); i++) {
    host.cmd(`picture 0 h264 ${i % 10 === 0 ? 1 : 0} 150000`);
    await sleep(20);
  }
  await relay.waitFor(new RegExp(`picture quality for a listener of ${id}: light`), 5000);
  viewer.s.resume();
  let mark = viewer.frames.length;
  // The light feed asks the studio for a key picture; the test host sends one by hand.
  await waitUntil(async () => {
    host.cmd('picture 0 light 1 333');
    await sleep(200);
    return pictures(mark).some((p) => p.light && p.key && p.size === 341);
  }, 10000, 'a light key picture');
  // 15 looks without drops, then sharp again; the next sharp key picture reaches it.
  await relay.waitFor(new RegExp(`picture quality for a listener of ${id}: sharp`), 15000);
  mark = viewer.frames.length;
  await waitUntil(async () => {
    host.cmd('picture 0 h264 1 777');
    await sleep(200);
    return pictures(mark).some((p) => !p.light && p.key && p.size === 785);
  }, 10000, 'a sharp key picture');
  assert.ok(!pictures(mark).some((p) => p.light), 'no light pictures once sharp');
  viewer.s.destroy();
});

test('a picture listener stays while its password holds and is closed after the password changes', { skip }, async () => {
  const { page, open, info } = await listenerPage();
  const viewer = await open(`ws3/screen?k=${SHARE}&pk=${PK}&h=1`);
  // Past one re-check: the studio still answers 204. The relay re-checks every 10 s and
  // tells no one when it did, so the test waits that period out.
  await sleep(11000);
  assert.equal((await info(viewer)).closed, false, 'still connected after a re-check');
  host.cmd('password another one');
  try {
    await waitUntil(async () => (await info(viewer)).closed, 15000, 'closed at the next re-check');
  } finally {
    host.cmd(`password ${PASSWORD}`);
  }
  await page.close();
});
