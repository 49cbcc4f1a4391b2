// A scripted stand-in for the studio's listener port, for browser tests of the page itself:
// serves the joined page and its images, and accepts the page's WebSockets, recording what
// arrives and letting the test send anything back. Loopback only.
import http from 'node:http';
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { joinPage } from '../../../app/page/join.mjs';

const PAGE_DIR = join(dirname(fileURLToPath(import.meta.url)), '../../../app/page');

function frame(op, payload) {
  const n = payload.length;
  const head = n < 126 ? Buffer.from([0x80 | op, n])
    : n < 65536 ? Buffer.from([0x80 | op, 126, n >> 8, n & 255])
      : (() => { const b = Buffer.alloc(10); b[0] = 0x80 | op; b[1] = 127; b.writeBigUInt64BE(BigInt(n), 2); return b; })();
  return Buffer.concat([head, payload]);
}

class Conn {
  constructor(sock, url, headers) {
    this.sock = sock;
    this.url = new URL(url, 'http://x');
    this.path = this.url.pathname;
    this.query = Object.fromEntries(this.url.searchParams);
    this.headers = headers;
    this.texts = [];
    this.binaries = [];
    this.closed = false;
    this.waiters = [];
    this.buf = Buffer.alloc(0);
    sock.on('data', (d) => this.onData(d));
    sock.on('close', () => { this.closed = true; this.wake(); });
    sock.on('error', () => {});
  }

  onData(d) {
    this.buf = Buffer.concat([this.buf, d]);
    for (;;) {
      const b = this.buf;
      if (b.length < 2) return;
      let len = b[1] & 127, at = 2;
      if (len === 126) { if (b.length < 4) return; len = b.readUInt16BE(2); at = 4; }
      else if (len === 127) { if (b.length < 10) return; len = Number(b.readBigUInt64BE(2)); at = 10; }
      const masked = b[1] & 128;
      const total = at + (masked ? 4 : 0) + len;
      if (b.length < total) return;
      const mask = masked ? b.subarray(at, at + 4) : null;
      const p = Buffer.from(b.subarray(total - len, total));
      if (mask) for (let i = 0; i < p.length; i++) p[i] ^= mask[i & 3];
      this.buf = b.subarray(total);
      const op = b[0] & 15;
      if (op === 1) { const t = p.toString('utf8'); try { this.texts.push(JSON.parse(t)); } catch (e) { this.texts.push(t); } }
      else if (op === 2) this.binaries.push(new Uint8Array(p));
      else if (op === 8) { this.close(); }
      else if (op === 9) this.sock.write(frame(10, p));
      this.wake();
    }
  }

  wake() {
    for (const w of this.waiters.splice(0)) w();
  }

  send(obj) {
    if (!this.closed) this.sock.write(frame(1, Buffer.from(typeof obj === 'string' ? obj : JSON.stringify(obj))));
  }

  sendBinary(u8) {
    if (!this.closed) this.sock.write(frame(2, Buffer.from(u8)));
  }

  close() {
    if (this.closed) return;
    this.closed = true;
    try { this.sock.end(frame(8, Buffer.alloc(0))); } catch (e) { /* gone */ }
    setTimeout(() => this.sock.destroy(), 50);
  }

  // Resolves with the first recorded text message that satisfies fn.
  async waitText(fn, ms = 5000) {
    const end = Date.now() + ms;
    for (;;) {
      const m = this.texts.find((x) => typeof x === 'object' && fn(x));
      if (m) return m;
      if (Date.now() > end) throw new Error(`no such message on ${this.path}; got ${JSON.stringify(this.texts)}`);
      await new Promise((r) => { this.waiters.push(r); setTimeout(r, 100); });
    }
  }
}

export const HELLO = { type: 'hello', rate: 48000, channels: 2, host: 'studio', talk: true, screen: false, aac: true,
  talkplay: true, locked: false, view: 'screen', cam: true, shot: false, scam: false };

// startFakeStudio({ onConn }) → { origin, port, conns, nextConn(path), stop() }
export async function startFakeStudio({ onConn } = {}) {
  const html = joinPage();
  const conns = [];
  const waiters = [];
  const server = http.createServer((req, res) => {
    const path = new URL(req.url, 'http://x').pathname;
    const file = path.split('/').pop();
    if (file === 'icon.png' || file === 'logo.png') {
      res.writeHead(200, { 'Content-Type': 'image/png', Connection: 'close' });
      res.end(readFileSync(join(PAGE_DIR, file)));
    } else if (file === '' || file === 'index.html') {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store', Connection: 'close' });
      res.end(html);
    } else {
      res.writeHead(404, { Connection: 'close' });
      res.end();
    }
  });
  server.on('upgrade', (req, sock) => {
    const key = req.headers['sec-websocket-key'];
    const accept = createHash('sha1').update(key + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest('base64');
    sock.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n'
      + `Sec-WebSocket-Accept: ${accept}\r\n\r\n`);
    const c = new Conn(sock, req.url, req.headers);
    conns.push(c);
    if (onConn) onConn(c);
    for (const w of waiters.splice(0)) w();
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const port = server.address().port;
  return {
    port,
    origin: `http://127.0.0.1:${port}`,
    conns,
    async nextConn(path, after = 0, ms = 8000) {
      const end = Date.now() + ms;
      for (;;) {
        const c = conns.slice(after).find((x) => x.path.endsWith(path));
        if (c) return c;
        if (Date.now() > end) throw new Error(`no connection to ${path}`);
        await new Promise((r) => { waiters.push(r); setTimeout(r, 100); });
      }
    },
    async stop() {
      for (const c of conns) c.close();
      server.closeAllConnections();
      await new Promise((r) => server.close(r));
    },
  };
}
