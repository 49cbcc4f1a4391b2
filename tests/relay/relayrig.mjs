// Test rig for the relay: runs `rvrelay serve -plain`, `rvrelay agent` and a stand-in
// studio on loopback, and reads their standard error.
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

// Writes `size` bytes of 7s as the response body, at the pace the reader takes them.
export function sendBytes(res, size) {
  const chunk = Buffer.alloc(256 * 1024, 7);
  let left = size;
  const pump = () => {
    while (left > 0) {
      const n = Math.min(left, chunk.length);
      left -= n;
      if (!res.write(n === chunk.length ? chunk : chunk.subarray(0, n))) return res.once('drain', pump);
    }
    res.end();
  };
  pump();
}

export const repo = path.resolve(here, '../..');
// RV_RELAY_BIN runs another build of the relay (the ThreadSanitizer one) beside the rest.
export const relayBin = process.env.RV_RELAY_BIN
  || path.join(process.env.RV_BUILD || path.join(repo, 'build'), 'relay', 'rvrelay');

// A loopback port free right now, above the kernel's range for outgoing connections (which
// ends at 60999), so no other test's connection can take it before it is used.
let nextPort = 61000 + ((process.pid * 7919) % 4500);
export async function freePort() {
  for (let attempt = 0; attempt < 200; attempt++) {
    const port = nextPort;
    nextPort = 61000 + ((nextPort - 61000 + 13) % 4500);
    const s = net.createServer();
    const ok = await new Promise((r) => {
      s.once('error', () => r(false));
      s.listen(port, '127.0.0.1', () => r(true));
    });
    if (ok) {
      await new Promise((r) => s.close(r));
      return port;
    }
  }
  throw new Error('no free loopback port');
}

export function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

// A child process whose standard error is collected; waitFor resolves on a matching line.
export function run(args, { env = {} } = {}) {
  const proc = spawn(relayBin, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  const child = { proc, err: '', out: '', code: undefined, waiters: [] };
  const check = () => {
    child.waiters = child.waiters.filter((w) => {
      const m = child.err.match(w.re);
      if (m) w.resolve(m);
      return !m;
    });
  };
  proc.stderr.setEncoding('utf8').on('data', (d) => { child.err += d; check(); });
  proc.stdout.setEncoding('utf8').on('data', (d) => { child.out += d; });
  child.exited = new Promise((resolve) => proc.on('exit', (code, signal) => {
    child.code = code ?? signal;
    for (const w of child.waiters) w.reject(new Error(`exited (${child.code}) before ${w.re}; stderr:\n${child.err}`));
    child.waiters = [];
    resolve(child.code);
  }));
  child.waitFor = (re, ms = 15000) => new Promise((resolve, reject) => {
    const m = child.err.match(re);
    if (m) return resolve(m);
    if (child.code !== undefined) return reject(new Error(`exited (${child.code}) before ${re}; stderr:\n${child.err}`));
    const w = { re, resolve, reject };
    child.waiters.push(w);
    setTimeout(() => reject(new Error(`timed out waiting for ${re}; stderr:\n${child.err}`)), ms).unref();
  });
  child.stop = async () => {
    if (child.code === undefined) proc.kill('SIGKILL');
    await child.exited;
  };
  return child;
}

// Data directories made by this test process; removed when it exits.
const madeDirs = new Set();
process.on('exit', () => {
  for (const d of madeDirs) fs.rmSync(d, { recursive: true, force: true });
});

// A data directory with the given files.
export function dataDir(files = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'rv-relay-'));
  madeDirs.add(dir);
  for (const [name, content] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(dir, name)), { recursive: true });
    fs.writeFileSync(path.join(dir, name), content);
  }
  return dir;
}

export async function startRelay({ data, api = 'http://127.0.0.1:9/api.php', port, env = {}, args = [] } = {}) {
  for (let attempt = 0; attempt < 5; attempt++) {
    const p = port ?? await freePort();
    const child = run(['serve', '-plain', `127.0.0.1:${p}`, '-data', data, '-api', api, '-rtc-port', '0', ...args], { env });
    try {
      await child.waitFor(/relay \(plain HTTP\) on /, 5000);
      child.port = p;
      child.base = `http://127.0.0.1:${p}`;
      return child;
    } catch (e) {
      await child.stop();
      if (port) throw e;
    }
  }
  throw new Error('relay did not start');
}

export function startAgent({ server, port, token, key, fanKey, extraEnv = {} } = {}) {
  const env = { ...extraEnv };
  if (token !== undefined) env.RVRELAY_TOKEN = token;
  if (key !== undefined) env.RVRELAY_KEY = key;
  if (fanKey !== undefined) env.RVRELAY_FANKEY = fanKey;
  const args = ['agent', '-server', server];
  if (port !== undefined) args.push('-port', String(port));
  const child = run(args, { env: { RVRELAY_TOKEN: '', RVRELAY_KEY: '', RVRELAY_FANKEY: '', ...env } });
  child.link = async () => (await child.waitFor(/Your relay link: (\S+)\n/))[1];
  return child;
}

export function sessionId(secret, account) {
  return crypto.createHmac('sha256', secret).update(account).digest('hex').slice(0, 16);
}

// One raw HTTP/1.1 exchange; resolves with the whole answer as text once the peer closes
// or `until` matches it.
export function rawRequest(port, text, { until, ms = 10000 } = {}) {
  return new Promise((resolve, reject) => {
    const s = net.connect(port, '127.0.0.1');
    let got = '';
    const done = () => { s.destroy(); resolve(got); };
    s.setEncoding('latin1');
    s.on('connect', () => s.write(text));
    s.on('data', (d) => { got += d; if (until && until.test(got)) done(); });
    s.on('close', () => resolve(got));
    s.on('error', reject);
    setTimeout(() => { s.destroy(); reject(new Error(`no answer: ${JSON.stringify(got)}`)); }, ms).unref();
  });
}

// A WebSocket text frame from the server (unmasked).
function wsFrame(text) {
  const payload = Buffer.from(text);
  if (payload.length > 125) throw new Error('short frames only');
  return Buffer.concat([Buffer.from([0x81, payload.length]), payload]);
}

// Unmasks the client's frames in buf; returns [texts, rest].
function readClientFrames(buf) {
  const texts = [];
  while (buf.length >= 6) {
    const len = buf[1] & 0x7f;
    if (len > 125 || buf.length < 6 + len) break;
    const mask = buf.subarray(2, 6);
    const data = Buffer.from(buf.subarray(6, 6 + len));
    for (let i = 0; i < len; i++) data[i] ^= mask[i % 4];
    if ((buf[0] & 0x0f) === 1) texts.push(data.toString());
    if ((buf[0] & 0x0f) === 8) texts.push(null);
    buf = buf.subarray(6 + len);
  }
  return [texts, buf];
}

// A stand-in studio: serves a page that opens "ws3" next to itself, answers that upgrade
// with the 101 and a first message in ONE write (as the app does), and answers each text
// the page sends with "pong:" and the text. Every request is recorded.
export async function startStudio() {
  const requests = [];
  const upgrades = [];
  const bigClosed = [];
  const page = `<!doctype html><title>studio</title><div id="s">loading</div><script>
const u = new URL('ws3' + location.search, location.href);
u.protocol = u.protocol === 'https:' ? 'wss:' : 'ws:';
const ws = new WebSocket(u);
ws.onmessage = (e) => { document.getElementById('s').textContent = e.data; if (e.data.includes('hello')) ws.send('ping'); };
ws.onclose = () => { document.getElementById('s').textContent += ' closed'; };
</script>`;
  const server = http.createServer((req, res) => {
    requests.push({ method: req.method, url: req.url, headers: req.headers });
    if (req.url.startsWith('/big')) {
      const size = Number(new URL(req.url, 'http://studio').searchParams.get('n') || 1048576);
      res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': size, connection: 'close' });
      res.on('close', () => bigClosed.push({ finished: res.writableFinished }));
      return sendBytes(res, size);
    }
    if (req.url === '/' || req.url.startsWith('/?') || req.url.startsWith('/index.html')) {
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', connection: 'close' });
      return res.end(page);
    }
    res.writeHead(404, { 'content-type': 'text/plain', connection: 'close' });
    res.end(`not here: ${req.url}\n`);
  });
  // Like the app, go on answering after the request side was shut (the agent half-closes).
  server.httpAllowHalfOpen = true;
  const sockets = new Set();
  server.on('connection', (s) => { sockets.add(s); s.on('close', () => sockets.delete(s)); });
  server.on('upgrade', (req, socket, head) => {
    upgrades.push({ url: req.url, headers: req.headers });
    const accept = crypto.createHash('sha1')
      .update(req.headers['sec-websocket-key'] + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest('base64');
    socket.write(Buffer.concat([
      Buffer.from(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`),
      wsFrame('{"type":"hello","you":7}'),
    ]));
    let buf = head;
    const onData = (d) => {
      buf = Buffer.concat([buf, d]);
      let texts;
      [texts, buf] = readClientFrames(buf);
      for (const t of texts) {
        if (t === null) return socket.end();
        socket.write(wsFrame(`pong:${t}`));
      }
    };
    socket.on('data', onData);
    socket.on('error', () => {});
    if (head.length) onData(Buffer.alloc(0));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    port: server.address().port,
    requests,
    upgrades,
    bigClosed,
    async close() {
      for (const s of sockets) s.destroy();
      await new Promise((r) => server.close(r));
    },
  };
}
