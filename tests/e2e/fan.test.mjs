// Listeners through the relay's fan-out: relay, agent and the test host on loopback, with
// Chromium listeners. Sound comes from one shared feed per format, everything personal
// over each listener's control connection, pictures from one feed per variant.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import path from 'node:path';
import { startAccounts } from '../../tools/accounts/accounts.mjs';
import { launch, waitUntil } from './lib/browser.mjs';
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
  ingest.stdin.write('tone 440 60\n');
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
      const s = { ws, texts: [], bins: 0, counters: [], pictures: 0, closed: false };
      ws.onopen = () => { for (const m of first) ws.send(m); };
      ws.onmessage = (e) => {
        if (typeof e.data === 'string') { s.texts.push(JSON.parse(e.data)); return; }
        s.bins++;
        const b = new Uint8Array(e.data);
        if (b.length >= 16) s.counters.push(new DataView(e.data).getUint32(0, true));
      };
      ws.onclose = () => { s.closed = true; };
      return this.socks.push(s) - 1;
    },
    send(i, m) { this.socks[i].ws.send(JSON.stringify(m)); },
    info(i) { const s = this.socks[i]; return { texts: s.texts, bins: s.bins, closed: s.closed, counters: s.counters }; },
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
  await sleep(500);
  host.cmd('picture 0 h264 1 2000');
  host.cmd('picture 0 h264 0 500');
  await waitUntil(async () => (await info(first)).bins >= 2, 10000, 'pictures on the sharp feed');
  const late = await page.evaluate((u) => window.rvf.open(u), ws(`pk=${PK}&h=1`));
  await waitUntil(async () => (await info(late)).bins >= 2, 10000, 'the group replayed to a newcomer');
  const refused = await page.evaluate((u) => window.rvf.open(u), ws(`pk=${passwordHash('nope')}&h=1`));
  await waitUntil(async () => (await info(refused)).closed, 10000, 'refused');
  assert.equal((await info(refused)).bins, 0);
  await page.close();
});
