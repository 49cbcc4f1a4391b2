// A hostile agent, studio or listener against the relay (and a hostile relay against the
// agent): floods of pings, streams the agent opens, huge pictures and huge listener texts,
// a slow studio uplink under downloads. Each case prints the process's memory (VmRSS)
// before and after and holds it to a generous bound; the link must survive where it should.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import { once } from 'node:events';
import { startAccounts } from '../../tools/accounts/accounts.mjs';
import { execFileSync, spawn } from 'node:child_process';
import { dataDir, rawRequest, relayBin, sendBytes, sessionId, sleep, startAgent, startRelay } from '../relay/relayrig.mjs';

const SECRET = 'id-secret-hostile';
const OWNER = 'owner-key-hostile';
const FAN_KEY = 'f'.repeat(32);
const skip = fs.existsSync(relayBin) ? false : 'relay not built';
// Freed memory must leave the process for its size to mean anything: a small AddressSanitizer
// quarantine, and large blocks always mapped (and unmapped) by the C library.
const memEnv = {
  ASAN_OPTIONS: [process.env.ASAN_OPTIONS, 'quarantine_size_mb=16'].filter(Boolean).join(':'),
  MALLOC_MMAP_THRESHOLD_: '131072',
  MALLOC_TRIM_THRESHOLD_: '131072',
};

function rssMiB(pid) {
  const m = fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmRSS:\s+(\d+) kB/);
  return Number(m[1]) / 1024;
}

function report(what, before, after) {
  console.log(`${what}: VmRSS ${before.toFixed(1)} MiB before, ${after.toFixed(1)} MiB after (+${(after - before).toFixed(1)})`);
}

async function poll(check, ms, what) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out: ${what}`);
    await sleep(25);
  }
}

// Settles once the peer of socket s has read everything s wrote: nothing left in s's own
// buffer, nothing unacknowledged on s, nothing unread at the peer (loopback, /proc/net/tcp).
async function peerReadAll(s, ms, what) {
  const hex = (port) => `0100007F:${port.toString(16).toUpperCase().padStart(4, '0')}`;
  const queues = (local, remote) => {
    for (const line of fs.readFileSync('/proc/net/tcp', 'utf8').split('\n').slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f[1] === hex(local) && f[2] === hex(remote)) {
        const [tx, rx] = f[4].split(':').map((x) => parseInt(x, 16));
        return { tx, rx };
      }
    }
    return null;
  };
  await poll(() => {
    if (s.writableLength > 0) return false;
    const ours = queues(s.localPort, s.remotePort), theirs = queues(s.remotePort, s.localPort);
    return ours && theirs && ours.tx === 0 && theirs.rx === 0;
  }, ms, what);
}

function frame(type, flags, id, len) {
  const b = Buffer.alloc(12);
  b[1] = type;
  b.writeUInt16BE(flags, 2);
  b.writeUInt32BE(id, 4);
  b.writeUInt32BE(len, 8);
  return b;
}
const PING = 2, WINDOW = 1, DATA = 0, SYN = 1;

async function writeAll(s, buf) {
  if (!s.write(buf)) await once(s, 'drain');
}

// Reads an HTTP head from `s`; resolves with it and leaves the rest unread.
function readHead(s) {
  return new Promise((resolve, reject) => {
    let got = Buffer.alloc(0);
    const onData = (d) => {
      got = Buffer.concat([got, d]);
      const end = got.indexOf('\r\n\r\n');
      if (end < 0) return;
      s.off('data', onData);
      s.pause();
      const rest = got.subarray(end + 4);
      if (rest.length) s.unshift(rest);
      resolve(got.subarray(0, end).toString('latin1'));
    };
    s.on('data', onData);
    s.once('error', reject);
  });
}

// An agent that speaks the link's framing by hand and reads nothing after the upgrade.
async function rawAgent(port) {
  const s = net.connect(port, '127.0.0.1');
  s.on('error', () => {});
  await once(s, 'connect');
  s.write(`GET /agent HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nUpgrade: rvrelay\r\nConnection: Upgrade\r\nX-Rv-Key: ${OWNER}\r\n\r\n`);
  const head = await readHead(s);
  assert.match(head, /^HTTP\/1.1 101/);
  return s;
}

function relayData() {
  return dataDir({ 'id.secret': SECRET, 'owner.key': OWNER });
}

// ---- a WebSocket client by hand (Node 20 has none built in) ----

async function wsOpen(port, path) {
  const s = net.connect(port, '127.0.0.1');
  s.on('error', () => {});
  await once(s, 'connect');
  const key = crypto.randomBytes(16).toString('base64');
  s.write(`GET ${path} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
    `Sec-WebSocket-Key: ${key}\r\nSec-WebSocket-Version: 13\r\n\r\n`);
  const head = await readHead(s);
  const c = { s, head, texts: [], messages: 0, bytes: 0, closed: false, closeCode: 0 };
  // Server frames: kept only as counts, plus short texts.
  let buf = Buffer.alloc(0), left = 0, op = 0, text = null, len = 0;
  s.on('data', (d) => {
    let at = 0;
    while (at < d.length) {
      if (left > 0) {
        const n = Math.min(left, d.length - at);
        if (text) text.push(d.subarray(at, at + n));
        c.bytes += n;
        left -= n;
        at += n;
        if (left === 0) finish();
        continue;
      }
      buf = Buffer.concat([buf, d.subarray(at)]);
      at = d.length;
      for (;;) {
        if (buf.length < 2) break;
        let hl = 2;
        len = buf[1] & 0x7f;
        if (len === 126) { if (buf.length < 4) break; len = buf.readUInt16BE(2); hl = 4; }
        else if (len === 127) { if (buf.length < 10) break; len = Number(buf.readBigUInt64BE(2)); hl = 10; }
        op = buf[0] & 0x0f;
        text = op === 1 || op === 8 ? [] : null;
        buf = buf.subarray(hl);
        left = len;
        const n = Math.min(left, buf.length);
        if (text) text.push(buf.subarray(0, n));
        c.bytes += n;
        left -= n;
        buf = buf.subarray(n);
        if (left > 0) break;
        finish();
      }
    }
  });
  function finish() {
    if (op === 1) c.texts.push(Buffer.concat(text).toString());
    if (op === 8) {
      const b = Buffer.concat(text);
      c.closeCode = b.length >= 2 ? b.readUInt16BE(0) : 1005;
    }
    if (op === 1 || op === 2) {
      c.messages++;
      c.lastLength = len;
    }
  }
  c.done = new Promise((r) => s.on('close', () => { c.closed = true; r(); }));
  s.resume();
  return c;
}

// One masked client frame; a zero mask leaves the payload as it is.
function wsFrame(op, payloadLength) {
  let h;
  if (payloadLength < 126) h = Buffer.from([0x80 | op, 0x80 | payloadLength]);
  else if (payloadLength < 65536) { h = Buffer.from([0x80 | op, 0x80 | 126, 0, 0]); h.writeUInt16BE(payloadLength, 2); }
  else { h = Buffer.alloc(10); h[0] = 0x80 | op; h[1] = 0x80 | 127; h.writeBigUInt64BE(BigInt(payloadLength), 2); }
  return Buffer.concat([h, Buffer.alloc(4)]);
}

// ---- a studio stand-in behind the real agent ----

function serverFrameHead(op, len) {
  if (len < 126) return Buffer.from([0x80 | op, len]);
  if (len < 65536) { const h = Buffer.from([0x80 | op, 126, 0, 0]); h.writeUInt16BE(len, 2); return h; }
  const h = Buffer.alloc(10);
  h[0] = 0x80 | op;
  h[1] = 127;
  h.writeBigUInt64BE(BigInt(len), 2);
  return h;
}

// `screen(socket)` runs for every picture feed the relay opens; the control connection
// never says hello; "/ws3/up" answers "up ok"; "/big?n=" sends n bytes.
async function startStudio({ screen } = {}) {
  const upgrades = [];
  const server = http.createServer((req, res) => {
    if (req.url.startsWith('/authcheck')) { res.writeHead(204); return res.end(); }
    if (req.url.startsWith('/big')) {
      const size = Number(new URL(req.url, 'http://studio').searchParams.get('n'));
      res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': size });
      return sendBytes(res, size);
    }
    res.writeHead(404);
    res.end();
  });
  server.httpAllowHalfOpen = true;
  const sockets = new Set();
  server.on('connection', (s) => { sockets.add(s); s.on('close', () => sockets.delete(s)); });
  server.on('upgrade', (req, socket) => {
    upgrades.push(req.url);
    socket.on('error', () => {});
    const accept = crypto.createHash('sha1')
      .update(req.headers['sec-websocket-key'] + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest('base64');
    socket.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`);
    socket.on('data', () => {});  // read and forget what the relay sends
    if (req.url.startsWith('/ws3/up')) socket.write(Buffer.concat([serverFrameHead(1, 5), Buffer.from('up ok')]));
    else if (req.url.startsWith('/ws3/screen') && screen) screen(socket);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    port: server.address().port,
    upgrades,
    async close() {
      for (const s of sockets) s.destroy();
      await new Promise((r) => server.close(r));
    },
  };
}

// Relay, agent (fan-out on) and studio; `id` is the session's identifier.
async function fanRig(studioOptions) {
  const studio = await startStudio(studioOptions);
  const relay = await startRelay({ data: relayData(), env: memEnv });
  const agent = startAgent({ server: relay.base, port: studio.port, key: OWNER, fanKey: FAN_KEY, extraEnv: memEnv });
  await agent.link();
  return {
    relay, agent, studio, id: sessionId(SECRET, 'owner'),
    async stop() {
      await agent.stop();
      await relay.stop();
      await studio.close();
    },
  };
}

// ---- the cases ----

test('a ping flood from the agent leaves the relay small and the link up', { skip }, async () => {
  const relay = await startRelay({ data: relayData(), env: memEnv });
  try {
    const s = await rawAgent(relay.port);
    await relay.waitFor(/studio connected/);
    const before = rssMiB(relay.proc.pid);
    // Four million pings (48 MB), none of the answers read.
    const chunk = Buffer.concat(Array.from({ length: 100000 }, (_, i) => frame(PING, SYN, 0, i)));
    for (let i = 0; i < 40; i++) await writeAll(s, chunk);
    await peerReadAll(s, 10000, 'the relay reading the flood');
    const after = rssMiB(relay.proc.pid);
    report('relay, 4M pings from the agent', before, after);
    assert.ok(after - before < 48, `relay grew by ${(after - before).toFixed(1)} MiB`);
    assert.doesNotMatch(relay.err, /studio link closed/);
    s.destroy();
  } finally {
    await relay.stop();
  }
});

test('a ping flood from the relay leaves the agent small', { skip }, async () => {
  const pings = Buffer.concat(Array.from({ length: 100000 }, (_, i) => frame(PING, SYN, 0, i)));
  let flooded;
  const fake = net.createServer(async (s) => {
    s.on('error', () => {});
    await readHead(s);
    s.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: rvrelay\r\nConnection: Upgrade\r\nX-Rv-Url: http://relay.test/s/0123456789abcdef\r\n\r\n');
    flooded = (async () => {
      for (let i = 0; i < 40; i++) await writeAll(s, pings);
      await peerReadAll(s, 10000, 'the agent reading the flood');
    })();
  });
  await new Promise((r) => fake.listen(0, '127.0.0.1', r));
  const agent = startAgent({ server: `http://127.0.0.1:${fake.address().port}`, port: 9, key: OWNER, extraEnv: memEnv });
  try {
    await agent.link();
    const before = rssMiB(agent.proc.pid);
    await poll(() => flooded !== undefined, 5000, 'the flood to start');
    await flooded;
    const after = rssMiB(agent.proc.pid);
    report('agent, 4M pings from the relay', before, after);
    assert.ok(after - before < 48, `agent grew by ${(after - before).toFixed(1)} MiB`);
    assert.doesNotMatch(agent.err, /connection lost/);
  } finally {
    await agent.stop();
    fake.close();
  }
});

test('streams the agent opens are refused, and their data is logged once', { skip }, async () => {
  const relay = await startRelay({ data: relayData(), env: memEnv });
  try {
    const s = await rawAgent(relay.port);
    await relay.waitFor(/studio connected/);
    const before = rssMiB(relay.proc.pid);
    // 300 streams, each with the whole window it may send before any answer (256 KiB).
    const body = Buffer.alloc(256 * 1024, 1);
    for (let id = 2; id <= 600; id += 2) {
      await writeAll(s, Buffer.concat([frame(WINDOW, SYN, id, 0), frame(DATA, 0, id, body.length), body]));
    }
    // A ping answered means everything before it was read.
    s.resume();
    let acked = false;
    s.on('data', (d) => { if (d.includes(Buffer.from([0, PING, 0, 2, 0, 0, 0, 0, 0, 0, 0x12, 0x34]))) acked = true; });
    await writeAll(s, frame(PING, SYN, 0, 0x1234));
    await poll(() => acked, 10000, 'the ping answer');
    const after = rssMiB(relay.proc.pid);
    report('relay, 300 streams of 256 KiB opened by the agent', before, after);
    assert.ok(after - before < 40, `relay grew by ${(after - before).toFixed(1)} MiB`);
    assert.equal(relay.err.match(/Discarding data for stream/g)?.length, 1, relay.err);
    assert.doesNotMatch(relay.err, /studio link closed/);
    s.destroy();
  } finally {
    await relay.stop();
  }
});

test('a studio flooding large pictures: the relay keeps at most the capped history', { skip }, async () => {
  // Byte 0 bit 0: key picture; byte 1 bit 0: the channel (0, the screen).
  const delta = Buffer.alloc(8 << 20, 2);
  delta[0] = 0;
  delta[1] = 0;
  const key = Buffer.alloc(1 << 20, 1);
  key[0] = 1;
  key[1] = 0;
  let sent = null, marked = false;
  const rig = await fanRig({
    screen: (socket) => {
      sent = (async () => {
        await writeAll(socket, Buffer.concat([serverFrameHead(2, key.length), key]));
        for (let i = 0; i < 32; i++) await writeAll(socket, Buffer.concat([serverFrameHead(2, delta.length), delta]));
        // Then picture-state texts until the listener has one: the relay has read
        // everything before it (a key picture would empty the history it is to keep).
        const state = Buffer.from('{"type":"screen","ch":1}');
        for (let i = 0; i < 400 && !marked; i++) {
          await writeAll(socket, Buffer.concat([serverFrameHead(1, state.length), state]));
          await sleep(50);
        }
      })();
    },
  });
  try {
    const before = rssMiB(rig.relay.proc.pid);
    const l = await wsOpen(rig.relay.port, `/s/${rig.id}/ws3/screen?pk=x&k=y`);
    assert.match(l.head, /^HTTP\/1.1 101/);
    await poll(() => sent !== null, 10000, 'the studio feed');
    await poll(() => l.texts.length > 0, 30000, 'a picture state at the listener after the flood');
    marked = true;
    const after = rssMiB(rig.relay.proc.pid);
    report('relay, a 1 MiB key and 32 deltas of 8 MiB from the studio', before, after);
    assert.ok(after - before < 96, `relay grew by ${(after - before).toFixed(1)} MiB`);
    l.s.destroy();
    await sent;
  } finally {
    await rig.stop();
  }
});

test('listeners sending 16 MiB texts before the hello are closed and leave the relay small', { skip }, async () => {
  const rig = await fanRig();
  try {
    const before = rssMiB(rig.relay.proc.pid);
    const big = Buffer.alloc(16 << 20, 0x61);
    const listeners = [];
    for (let i = 0; i < 8; i++) {
      const l = await wsOpen(rig.relay.port, `/s/${rig.id}/ws3?v=hostile${i}`);
      assert.match(l.head, /^HTTP\/1.1 101/);
      l.s.write(wsFrame(1, big.length));
      l.s.write(big);
      listeners.push(l);
    }
    await Promise.race([Promise.all(listeners.map((l) => l.done)), sleep(10000)]);
    const after = rssMiB(rig.relay.proc.pid);
    report('relay, eight listeners sending 16 MiB texts', before, after);
    console.log(`close codes seen by the listeners: ${listeners.map((l) => l.closeCode).join(',')}`);
    for (const l of listeners) assert.ok(l.closed, 'the listener was closed');
    assert.ok(after - before < 48, `relay grew by ${(after - before).toFixed(1)} MiB`);
  } finally {
    await rig.stop();
  }
});

test('a slow studio uplink under a download: the link stays up, memory stays bounded', { skip }, async () => {
  const studio = await startStudio();
  const relay = await startRelay({ data: relayData(), env: memEnv });
  // The agent reaches the relay through a proxy that passes the agent's bytes at about
  // 16 MB/s and the relay's at full speed.
  const rate = 16e6;
  const proxy = net.createServer((a) => {
    const r = net.connect(relay.port, '127.0.0.1');
    a.on('error', () => r.destroy());
    r.on('error', () => a.destroy());
    r.pipe(a);
    a.on('data', (d) => {
      r.write(d);
      a.pause();
      setTimeout(() => a.resume(), (d.length / rate) * 1000);
    });
    a.on('end', () => r.end());
  });
  await new Promise((res) => proxy.listen(0, '127.0.0.1', res));
  const agent = startAgent({ server: `http://127.0.0.1:${proxy.address().port}`, port: studio.port, key: OWNER, extraEnv: memEnv });
  try {
    const link = await agent.link();
    const before = rssMiB(relay.proc.pid);
    const size = 48 << 20;
    const started = Date.now();
    const got = await new Promise((resolve, reject) => {
      http.get(`${link}/big?n=${size}`.replace(/^http:\/\/[^/]+/, relay.base), (res) => {
        let n = 0;
        res.on('data', (d) => { n += d.length; });
        res.on('end', () => resolve(n));
        res.on('error', reject);
      }).on('error', reject);
    });
    const after = rssMiB(relay.proc.pid);
    console.log(`downloaded ${got} bytes in ${((Date.now() - started) / 1000).toFixed(1)} s over the slow uplink; agent VmRSS ${rssMiB(agent.proc.pid).toFixed(1)} MiB`);
    report('relay, a 48 MiB download over a slow studio uplink', before, after);
    assert.equal(got, size);
    assert.ok(after - before < 48, `relay grew by ${(after - before).toFixed(1)} MiB`);
    assert.doesNotMatch(agent.err, /connection lost|\[ERR\]/);
    assert.doesNotMatch(relay.err, /studio link closed/);
  } finally {
    await agent.stop();
    await relay.stop();
    proxy.close();
    await studio.close();
  }
});

test('in a fan-out session the upload socket is proxied; a feed left for under 15 s is reused', { skip }, async () => {
  const key = Buffer.alloc(2000, 1);
  key[0] = 1;
  const rig = await fanRig({ screen: (socket) => socket.write(Buffer.concat([serverFrameHead(2, key.length), key])) });
  try {
    const up = await wsOpen(rig.relay.port, `/s/${rig.id}/ws3/up?k=y`);
    assert.match(up.head, /^HTTP\/1.1 101/);
    await poll(() => up.texts.includes('up ok'), 5000, 'the studio answering on /ws3/up');
    assert.ok(rig.studio.upgrades.some((u) => u.startsWith('/ws3/up?k=y')), rig.studio.upgrades.join(' '));
    up.s.destroy();

    const first = await wsOpen(rig.relay.port, `/s/${rig.id}/ws3/screen?pk=x&k=y`);
    await poll(() => first.messages >= 1, 5000, 'the first picture listener gets the key picture');
    const feeds = () => rig.studio.upgrades.filter((u) => u.startsWith('/ws3/screen')).length;
    assert.equal(feeds(), 1);
    first.s.destroy();
    await first.done;
    await sleep(1000);
    const second = await wsOpen(rig.relay.port, `/s/${rig.id}/ws3/screen?pk=x&k=y`);
    await poll(() => second.messages >= 1, 5000, 'the second listener gets the kept key picture');
    assert.equal(feeds(), 1, 'the same studio connection serves the second listener');
    second.s.destroy();
  } finally {
    await rig.stop();
  }
});

test('agent tokens: at most 16 checks at once, a refused token is remembered, ok without an account is no account', { skip }, async () => {
  const accounts = await startAccounts();
  const relay = await startRelay({ data: relayData(), api: accounts.url });
  const agentAsk = (token) => rawRequest(relay.port,
    `GET /agent HTTP/1.1\r\nHost: x\r\nUpgrade: rvrelay\r\nConnection: Upgrade\r\nX-Rv-Token: ${token}\r\n\r\n`,
    { until: /\r\n\r\n[\s\S]*\n/, ms: 15000 });
  try {
    // 40 random tokens while the accounts service hangs: 16 calls, the rest told to retry.
    accounts.setMode('hang');
    // Which 16 get the calls depends on the order the io threads take the connections.
    const quick = [];
    for (let i = 0; i < 40; i++) {
      agentAsk(crypto.randomBytes(32).toString('hex')).catch(() => 'no answer').then((a) => quick.push(a));
    }
    await poll(() => quick.length >= 24, 5000, 'the checks beyond 16 answered at once');
    for (const a of quick) assert.match(a, /^HTTP\/1.1 503/);
    await sleep(200);
    assert.equal(accounts.calls.length, 16);
    await relay.stop();

    const again = await startRelay({ data: relayData(), api: accounts.url });
    try {
      accounts.setMode('ok');
      const ask = (token) => rawRequest(again.port,
        `GET /agent HTTP/1.1\r\nHost: x\r\nUpgrade: rvrelay\r\nConnection: Upgrade\r\nX-Rv-Token: ${token}\r\n\r\n`,
        { until: /\r\n\r\n[\s\S]*\n/ });
      const calls = accounts.calls.length;
      const unknown = 'u'.repeat(64);
      assert.match(await ask(unknown), /^HTTP\/1.1 403[\s\S]*not signed in/);
      assert.match(await ask(unknown), /^HTTP\/1.1 403[\s\S]*not signed in/);
      assert.equal(accounts.calls.length, calls + 1, 'the second try was answered from memory');
      // ok, but no account reference: refused, or all such studios would share one link.
      const noRef = 'n'.repeat(64);
      accounts.addToken(noRef, { ref: '' });
      assert.match(await ask(noRef), /^HTTP\/1.1 403[\s\S]*not signed in/);
    } finally {
      await again.stop();
    }
  } finally {
    await relay.stop();
    await accounts.close();
  }
});

function netnsSkip() {
  if (process.getuid?.() !== 0) return 'needs root for a network namespace';
  try {
    execFileSync('ip', ['netns', 'list'], { stdio: 'ignore' });
  } catch {
    return 'needs `ip netns`';
  }
  return false;
}

test('a name look-up that hangs ends the dial at its 10 s deadline', { skip: skip || netnsSkip() }, async () => {
  // In a namespace of its own (only loopback), the agent's resolver asks a name server
  // that never answers and would wait 30 s.
  const name = `rvdns${process.pid}`;
  const etc = `/etc/netns/${name}`;
  const procs = [];
  execFileSync('ip', ['netns', 'add', name]);
  try {
    execFileSync('ip', ['netns', 'exec', name, 'ip', 'link', 'set', 'lo', 'up']);
    fs.mkdirSync(etc, { recursive: true });
    fs.writeFileSync(`${etc}/resolv.conf`, 'nameserver 127.0.0.1\noptions timeout:30 attempts:1\n');
    const inside = (cmd, args, env = {}) => {
      const p = spawn('ip', ['netns', 'exec', name, cmd, ...args], { env: { ...process.env, ...env }, stdio: ['ignore', 'ignore', 'pipe'] });
      procs.push(p);
      p.err = '';
      p.stderr.setEncoding('utf8').on('data', (d) => { p.err += d; });
      return p;
    };
    const dns = inside(process.execPath, ['-e',
      "require('dgram').createSocket('udp4').bind(53, '127.0.0.1', () => console.error('silent dns up'))"]);
    await poll(() => dns.err.includes('silent dns up'), 5000, 'the silent name server');
    const started = Date.now();
    const agent = inside(relayBin, ['agent', '-server', 'http://relay.invalid:9', '-port', '9'],
      { RVRELAY_KEY: OWNER, RVRELAY_TOKEN: '', RVRELAY_FANKEY: '' });
    const re = /relay connection lost after (\S+) \(dial tcp relay.invalid:9: i\/o timeout\)/;
    const m = await poll(() => agent.err.match(re), 20000, `the first round to end; agent said: ${agent.err}`);
    const secs = (Date.now() - started) / 1000;
    console.log(`first round ended after ${secs.toFixed(1)} s: ${m[0]}`);
    assert.equal(m[1], '10s');
    assert.ok(secs < 15, `the round took ${secs} s`);
  } finally {
    for (const p of procs) p.kill('SIGKILL');
    await sleep(100);
    execFileSync('ip', ['netns', 'del', name]);
    fs.rmSync(etc, { recursive: true, force: true });
  }
});
