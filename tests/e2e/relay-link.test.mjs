// A studio behind `rvrelay agent`, reached through `rvrelay serve -plain` on loopback:
// the link line, the agent's exit statuses, the proxy (page and WebSocket, in a real
// browser), a second agent of the same account, and reconnects.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { startAccounts } from '../../tools/accounts/accounts.mjs';
import { launch, waitUntil } from './lib/browser.mjs';
import { startTestHost, testHostBuilt } from './lib/testhost.mjs';
import {
  dataDir, freePort, rawRequest, sessionId, startAgent, startRelay, startStudio,
} from '../relay/relayrig.mjs';

const SECRET = 'id-secret-for-tests';
const TOKEN = 'a'.repeat(64);
let accounts;
let studio;
let data;
before(async () => {
  accounts = await startAccounts();
  accounts.addToken(TOKEN, { ref: 'acct-7' });
  studio = await startStudio();
  data = dataDir({ 'id.secret': SECRET, 'owner.key': 'owner-key' });
});
after(async () => {
  await studio?.close();
  await accounts?.close();
});

const lines = (agent, re) => agent.err.split('\n').filter((l) => re.test(l));

test('agent exit statuses: refused (3) and relay unreachable (4)', async () => {
  const relay = await startRelay({ data, api: accounts.url });
  try {
    const refused = startAgent({ server: relay.base, port: studio.port });
    assert.equal(await refused.exited, 3);
    assert.equal(refused.err, 'refused: not signed in\n');
    const wrongKey = startAgent({ server: relay.base, port: studio.port, key: 'nope', token: TOKEN });
    assert.equal(await wrongKey.exited, 3);
    assert.equal(wrongKey.err, 'refused: wrong key\n');
  } finally {
    await relay.stop();
  }
  const down = await freePort();
  const cases = [
    { server: `http://127.0.0.1:${down}`, reason: /connection refused/i },
    { server: 'http://127.0.0.1', reason: /missing port in address/ },
  ];
  await Promise.all(cases.map(async (c) => {
    const agent = startAgent({ server: c.server, port: studio.port, token: TOKEN });
    assert.equal(await agent.exited, 4, agent.err);
    const out = agent.err.trim().split('\n');
    assert.equal(out.length, 3, agent.err);
    for (const l of out.slice(0, 2)) assert.match(l, /^relay connection lost after 0s \(.+\), reconnecting$/);
    assert.match(out[2], /^can't reach relay: /);
    assert.match(out[2], c.reason);
  }));
});

test('a listener reaches the studio through relay and agent in a real browser', async () => {
  const relay = await startRelay({ data, api: accounts.url });
  const agent = startAgent({ server: `${relay.base}/`, port: studio.port, token: TOKEN });
  const { browser, close } = await launch();
  try {
    const link = await agent.link();
    assert.equal(link, `${relay.base}/s/${sessionId(SECRET, 'acct-7')}`);
    await relay.waitFor(/studio connected: [0-9a-f]{16} \(acct-7\)/);
    const page = await browser.newPage();
    await page.goto(`${link}/?k=sharetoken`);
    await waitUntil(async () => (await page.textContent('#s')) === 'pong:ping', 10000, 'the studio to answer');
    const pageReq = studio.requests.find((r) => r.url === '/?k=sharetoken');
    assert.ok(pageReq, JSON.stringify(studio.requests));
    assert.equal(pageReq.headers.host, 'studio');
    assert.equal(pageReq.headers['x-rv-prefix'], `/s/${sessionId(SECRET, 'acct-7')}`);
    assert.equal(pageReq.headers['x-forwarded-for'], undefined);
    const up = studio.upgrades.at(-1);
    assert.equal(up.url, '/ws3?k=sharetoken');
    assert.equal(up.headers.upgrade, 'websocket');
    assert.equal(up.headers.host, 'studio');
    // No "/s/<id>" path without its slash, and the query survives the redirect.
    const r = await fetch(`${link}?k=x`, { redirect: 'manual' });
    assert.equal(r.status, 301);
    assert.equal(r.headers.get('location'), `/s/${sessionId(SECRET, 'acct-7')}/?k=x`);
    assert.equal(lines(agent, /Your relay link/).length, 1);
  } finally {
    await close();
    await agent.stop();
    await relay.stop();
  }
});

test('the proxy cleans the path and passes no X-Rv- or forwarding headers from a listener', async () => {
  const relay = await startRelay({ data, api: accounts.url });
  const agent = startAgent({ server: relay.base, port: studio.port, key: 'owner-key' });
  try {
    const link = await agent.link();
    const prefix = new URL(link).pathname;
    const answer = await rawRequest(relay.port,
      `GET ${prefix}/a%20b/../../../x%0D%0AEvil:%201?k=1&pk=2 HTTP/1.1\r\nHost: relay.test\r\n` +
      'X-Rv-Fan-Key: stolen\r\nX-Rv-Prefix: /s/other\r\nX-Forwarded-For: 203.0.113.9\r\nForwarded: for=x\r\n' +
      'Connection: close\r\n\r\n');
    assert.match(answer, /^HTTP\/1\.1 404 Not Found\r\n/);
    const seen = studio.requests.at(-1);
    assert.equal(seen.url, '/x%0D%0AEvil:%201?k=1&pk=2');
    assert.equal(seen.headers['x-rv-fan-key'], undefined);
    assert.equal(seen.headers['x-rv-prefix'], prefix);
    assert.equal(seen.headers['x-forwarded-for'], undefined);
    assert.equal(seen.headers.forwarded, undefined);
    assert.equal(seen.headers.evil, undefined);
    assert.match(answer, /not here: \/x%0D%0AEvil:%201\?k=1&pk=2\n/);
  } finally {
    await agent.stop();
    await relay.stop();
  }
});

// Opens a WebSocket through the relay by hand and returns the socket once the studio's
// hello (sent with its 101 in one write) has arrived.
function rawWebSocket(port, path) {
  return new Promise((resolve, reject) => {
    const s = net.connect(port, '127.0.0.1');
    let got = '';
    s.setEncoding('latin1');
    s.on('connect', () => s.write(`GET ${path} HTTP/1.1\r\nHost: relay.test\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
      'Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n'));
    s.on('data', (d) => {
      got += d;
      if (got.includes('{"type":"hello","you":7}')) { s.got = got; resolve(s); }
    });
    s.on('error', reject);
    setTimeout(() => reject(new Error(`no hello: ${JSON.stringify(got)}`)), 10000).unref();
  });
}

test('a second agent of the same account takes over the same link and ends the first one\'s listeners', async () => {
  const relay = await startRelay({ data, api: accounts.url });
  const first = startAgent({ server: relay.base, port: studio.port, token: TOKEN });
  let second;
  try {
    const link = await first.link();
    const prefix = new URL(link).pathname;
    const ws = await rawWebSocket(relay.port, `${prefix}/ws3?k=t`);
    assert.match(ws.got, /^HTTP\/1\.1 101 Switching Protocols\r\n/);
    const closed = new Promise((r) => ws.on('close', r));
    second = startAgent({ server: relay.base, port: studio.port, token: TOKEN });
    assert.equal(await second.link(), link);
    await closed;
    await first.waitFor(/relay connection lost after \d+s \(.+\), reconnecting\n/);
    assert.equal(lines(first, /Your relay link/).length, 1);
  } finally {
    await first.stop();
    await second?.stop();
    await relay.stop();
  }
});

test('the agent reconnects after the relay restarts and prints its link only once', async () => {
  let relay = await startRelay({ data, api: accounts.url });
  const port = relay.port;
  const agent = startAgent({ server: relay.base, port: studio.port, token: TOKEN });
  try {
    const link = await agent.link();
    await relay.stop();
    // The agent has seen the relay go and pauses before it dials again; the relay comes back
    // within that pause or after, and either way the agent finds it.
    await agent.waitFor(/relay connection lost after \d+s \(.+\), reconnecting\n/);
    relay = await startRelay({ data, api: accounts.url, port });
    await relay.waitFor(/studio connected/, 15000);
    const r = await fetch(`${link}/`);
    assert.equal(r.status, 200);
    assert.match(await r.text(), /<title>studio<\/title>/);
    assert.equal(lines(agent, /Your relay link/).length, 1);
    assert.equal(agent.code, undefined);
  } finally {
    await agent.stop();
    await relay.stop();
  }
});

test('an accounts outage does not end the share: the agent retries on 503', async () => {
  const relay = await startRelay({ data, api: accounts.url });
  accounts.setMode('503');
  const agent = startAgent({ server: relay.base, port: studio.port, token: TOKEN });
  try {
    await agent.waitFor(/relay connection lost after 0s \(relay said 503 Service Unavailable\), reconnecting\n/);
    accounts.setMode('ok');
    await agent.link();
    assert.equal(agent.code, undefined);
  } finally {
    accounts.setMode('ok');
    await agent.stop();
    await relay.stop();
  }
});

test('a listener that leaves mid-download ends the app\'s connection at once', async () => {
  const relay = await startRelay({ data, api: accounts.url });
  const agent = startAgent({ server: relay.base, port: studio.port, key: 'owner-key' });
  try {
    const prefix = new URL(await agent.link()).pathname;
    const before = studio.bigClosed.length;
    await rawRequest(relay.port, `GET ${prefix}/big?n=200000000 HTTP/1.1\r\nHost: relay.test\r\n\r\n`,
      { until: /\r\n\r\n/ });
    await waitUntil(() => studio.bigClosed.length > before, 5000, 'the app\'s side to close');
    assert.equal(studio.bigClosed.at(-1).finished, false);
  } finally {
    await agent.stop();
    await relay.stop();
  }
});

test('a studio that cannot be reached answers 502 "The studio didn\'t answer."', async () => {
  const relay = await startRelay({ data, api: accounts.url });
  const agent = startAgent({ server: relay.base, port: await freePort(), key: 'owner-key' });
  try {
    const link = await agent.link();
    const r = await fetch(`${link}/`);
    assert.equal(r.status, 502);
    assert.equal(await r.text(), "The studio didn't answer.\n");
  } finally {
    await agent.stop();
    await relay.stop();
  }
});

test('the app\'s own page and listener socket through relay and agent', { skip: !testHostBuilt() && 'test host not built' }, async () => {
  const fanKey = '0123456789abcdef0123456789abcdef';
  const host = await startTestHost({ shareToken: 'sharetoken23456', fanKey });
  const relay = await startRelay({ data, api: accounts.url });
  const agent = startAgent({ server: relay.base, port: host.listenerPort, token: TOKEN, fanKey });
  const { browser, close } = await launch();
  try {
    const link = await agent.link();
    const page = await browser.newPage();
    const res = await page.goto(`${link}/?k=sharetoken23456`);
    assert.equal(res.status(), 200);
    // From outside, the app admits a listener socket only with the share token.
    const answer = (query) => page.evaluate((q) => new Promise((resolve) => {
      const u = new URL(`ws3?${q}`, location.href);
      u.protocol = 'ws:';
      const ws = new WebSocket(u);
      const got = [];
      ws.onmessage = (e) => { if (typeof e.data === 'string') got.push(JSON.parse(e.data).type); };
      ws.onclose = () => resolve(got);
      setTimeout(() => { ws.close(); resolve(got); }, 3000);
    }), query);
    assert.ok((await answer('k=sharetoken23456&v=relaytest')).includes('hello'));
    assert.ok(!(await answer('v=relaytest2')).includes('hello'));
  } finally {
    await close();
    await agent.stop();
    await relay.stop();
    await host.stop();
  }
});
