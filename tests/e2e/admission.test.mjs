// Who may enter: the listener WebSocket's admission rules, driven from headless Chromium
// against the stream server's test host. Headers set on the browser context (cf-ray,
// X-Rv-Prefix, X-Rv-Fan-Key) reach the WebSocket upgrade as a tunnel or the relay sends them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, recordSockets, waitUntil } from './lib/browser.mjs';
import { startTestHost, testHostBuilt, passwordHash, TESTHOST } from './lib/testhost.mjs';

const skip = testHostBuilt() ? false : `test host not built (${TESTHOST})`;

const PASSWORD = 'plum tree 7';
const PK = passwordHash(PASSWORD);
const TOKEN = 'abcdefghjkmnpqrs';
const FAN_KEY = '0123456789abcdef0123456789abcdef';
const RELAY = { 'X-Rv-Prefix': '/s/k3x9q2' };

let browser;
before(async () => { if (!skip) ({ browser } = await launch()); });
after(async () => { await browser?.close(); });

// Opens a WebSocket in the page and keeps it open (window.__rvSockets), resolving with the
// first admission message ("hello", "password" or "full"), or with failed:true when the
// upgrade is refused.
function openSocket(page, url) {
  return page.evaluate((url) => new Promise((resolve) => {
    const ws = new WebSocket(url);
    ws.binaryType = 'arraybuffer';
    (window.__rvSockets ||= []).push(ws);
    const index = window.__rvSockets.length - 1;
    let opened = false;
    const timer = setTimeout(() => resolve({ index, opened, timeout: true }), 10000);
    ws.onopen = () => { opened = true; };
    const messages = [];
    (window.__rvMessages ||= [])[index] = messages;
    ws.onmessage = (e) => {
      if (typeof e.data !== 'string') return;
      let m;
      try { m = JSON.parse(e.data); } catch { return; }
      messages.push(m);
      if (!['hello', 'password', 'full'].includes(m.type)) return;
      clearTimeout(timer);
      resolve({ index, opened, message: m });
    };
    ws.onclose = (e) => { clearTimeout(timer); resolve({ index, opened, failed: !opened, code: e.code }); };
  }), url);
}

// Resolves true once the page's socket `index` has closed (the server closes after a refusal).
function socketCloses(page, index) {
  return page.evaluate((index) => new Promise((resolve) => {
    const ws = window.__rvSockets[index];
    if (ws.readyState === WebSocket.CLOSED) return resolve(true);
    const timer = setTimeout(() => resolve(false), 10000);
    ws.addEventListener('close', () => { clearTimeout(timer); resolve(true); });
  }), index);
}

// Resolves with the first message of the given type that socket `index` has received or
// receives within 10 s, else null.
function socketMessage(page, index, type) {
  return page.evaluate(({ index, type }) => new Promise((resolve) => {
    const end = Date.now() + 10000;
    const look = () => {
      const m = window.__rvMessages[index].find((x) => x.type === type);
      if (m || Date.now() > end) return resolve(m || null);
      setTimeout(look, 20);
    };
    look();
  }), { index, type });
}

// What a socket must see: 'hello', 'refused' (upgrade answered 403), or a message object that
// the first admission message must contain, after which the server closes the connection.
const HELLO = 'hello';
const REFUSED = 'refused';
const wrongPassword = { type: 'password', wrong: true };
const noPassword = { type: 'password', wrong: false };
const full = (max) => ({ type: 'full', max });

// Each row: a fresh test host, one browser context with the row's headers, and sockets opened
// one after another (each stays open while the next one is tried, so earlier ones count).
const rows = [
  { name: 'no password: hello', host: {}, sockets: [['', HELLO]] },
  { name: 'wrong password', host: { password: PASSWORD },
    sockets: [[`pk=${passwordHash('plum tree 8')}`, wrongPassword]] },
  { name: 'no pk while a password is set', host: { password: PASSWORD }, sockets: [['', noPassword]] },
  { name: 'right password', host: { password: PASSWORD }, sockets: [[`pk=${PK}`, HELLO]] },
  { name: 'listener cap', host: { maxListeners: 2 },
    sockets: [['', HELLO], ['', HELLO], ['', full(2)]] },
  { name: 'from outside the share token is needed', host: { shareToken: TOKEN },
    headers: { 'cf-ray': '8f1c2a3b4d5e6f70-AMS' },
    sockets: [['', REFUSED], ['k=bcdefghjkmnpqrst', REFUSED], [`k=${TOKEN}`, HELLO]] },
  { name: 'from outside while no share runs nobody enters', host: {},
    headers: { 'x-forwarded-for': '203.0.113.9' }, sockets: [[`k=${TOKEN}`, REFUSED]] },
  { name: 'relay fan feed passes on its key, uncounted; control connections need k and count',
    host: { password: PASSWORD, fanKey: FAN_KEY, shareToken: TOKEN, maxListeners: 1 },
    headers: { ...RELAY, 'X-Rv-Fan-Key': FAN_KEY },
    sockets: [
      ['fan=1', HELLO],
      ['fan=1', HELLO],
      [`ctl=1&pk=${PK}`, REFUSED],
      [`ctl=1&k=${TOKEN}&pk=${PK}`, HELLO],
      [`k=${TOKEN}&pk=${PK}`, full(1)],
    ] },
  { name: 'relay feed with a wrong fan key is an ordinary, counted listener',
    host: { password: PASSWORD, fanKey: FAN_KEY, shareToken: TOKEN, maxListeners: 1 },
    headers: { ...RELAY, 'X-Rv-Fan-Key': 'f' + FAN_KEY.slice(1) },
    sockets: [
      ['fan=1', REFUSED],
      [`fan=1&k=${TOKEN}`, noPassword],
      [`fan=1&k=${TOKEN}&pk=${PK}`, HELLO],
      [`fan=1&k=${TOKEN}&pk=${PK}`, full(1)],
    ] },
  { name: 'local fan feed with a wrong key meets the password', host: { password: PASSWORD, fanKey: FAN_KEY },
    headers: { 'X-Rv-Fan-Key': 'f' + FAN_KEY.slice(1) }, sockets: [['fan=1', noPassword]] },
];

for (const row of rows) {
  test(`admission: ${row.name}`, { skip }, async () => {
    const host = await startTestHost(row.host);
    const context = await browser.newContext({ extraHTTPHeaders: row.headers || {} });
    try {
      if (row.host.fanKey) assert.equal(host.fanKey, row.host.fanKey);
      const page = await context.newPage();
      // A document of the host's own origin that opens no sockets of its own, so that only
      // the row's sockets count toward the cap.
      const res = await page.goto(`${host.origin}/icon.png`);
      assert.equal(res.status(), 200);
      for (const [query, want] of row.sockets) {
        const what = `socket ?${query}`;
        const got = await openSocket(page, host.ws('/ws3', query));
        if (want === REFUSED) {
          assert.equal(got.failed, true, `${what}: upgrade should be refused, got ${JSON.stringify(got)}`);
        } else if (want === HELLO) {
          assert.equal(got.message?.type, 'hello', `${what}: ${JSON.stringify(got)}`);
          assert.equal(typeof got.message.you, 'number', `${what}: hello carries the listener id`);
        } else {
          assert.ok(got.message, `${what}: no admission message: ${JSON.stringify(got)}`);
          assert.deepEqual({ ...got.message }, { ...got.message, ...want }, what);
          assert.equal(await socketCloses(page, got.index), true, `${what}: server should close`);
        }
      }
    } finally {
      await context.close();
      const end = await host.stop();
      assert.equal(end.code, 0, `test host exit: ${JSON.stringify(end)}`);
    }
  });
}

test('the served page loads cleanly and opens /ws3 by itself', { skip }, async () => {
  const host = await startTestHost({});
  const context = await browser.newContext();
  try {
    const page = await context.newPage();
    const errors = [];
    page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
    page.on('pageerror', (e) => errors.push(String(e)));
    const sockets = recordSockets(page);
    const res = await page.goto(`${host.origin}/`);
    assert.equal(res.status(), 200);
    const main = await waitUntil(
      () => sockets.find((s) => /\/ws3\?/.test(s.url) && s.received.some((f) => /"type":"hello"/.test(f))),
      10000, 'the page\'s own /ws3 to receive hello');
    assert.match(main.url, /[?&]v=[0-9a-z]+/);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    const end = await host.stop();
    assert.equal(end.code, 0, `test host exit: ${JSON.stringify(end)}`);
  }
});

test('a new session password turns away listeners whose key no longer matches', { skip }, async () => {
  const host = await startTestHost({});
  const context = await browser.newContext();
  try {
    const page = await context.newPage();
    await page.goto(`${host.origin}/icon.png`);
    const before = await openSocket(page, host.ws('/ws3', ''));
    const ready = await openSocket(page, host.ws('/ws3', `pk=${PK}`));
    assert.equal(before.message?.type, 'hello');
    assert.equal(ready.message?.type, 'hello');

    await host.cmd(`password ${PASSWORD}`);
    assert.deepEqual(await socketMessage(page, before.index, 'password'), { type: 'password', wrong: false });
    assert.equal(await socketCloses(page, before.index), true);
    assert.equal(await page.evaluate((i) => window.__rvSockets[i].readyState, ready.index), 1,
      'the listener that already holds the new key stays');
  } finally {
    await context.close();
    const end = await host.stop();
    assert.equal(end.code, 0, `test host exit: ${JSON.stringify(end)}`);
  }
});
