// A WebSocket client by hand over a raw loopback socket (node 20 has none built in), for
// what a browser will not do: stop reading, send odd frames, keep every frame it got.
import net from 'node:net';
import { randomBytes } from 'node:crypto';

// The upgrade request for `target` (path and query).
export const upgradeHead = (target, host = 'x') =>
  `GET ${target} HTTP/1.1\r\nHost: ${host}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
  'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n';

// A masked client frame.
export function maskedFrame(opcode, payload) {
  const body = Buffer.from(payload);
  const n = body.length;
  const head = n <= 125 ? Buffer.from([0x80 | opcode, 0x80 | n])
    : Buffer.from([0x80 | opcode, 0x80 | 126, n >> 8, n & 0xff]);
  const mask = randomBytes(4);
  const masked = Buffer.alloc(n);
  for (let i = 0; i < n; i++) masked[i] = body[i] ^ mask[i % 4];
  return Buffer.concat([head, mask, masked]);
}

// rawWebSocket(port, target) resolves once the 101 has arrived (rejects on any other answer):
//   { s, frames: [[opcode, payload]] (fragments joined), closed, texts() (the text frames as
//     JSON), sendText(text), send(message as JSON) }
export async function rawWebSocket(port, target) {
  const s = net.connect(port, '127.0.0.1');
  const c = { s, frames: [], closed: false };
  s.on('close', () => { c.closed = true; });
  s.on('error', () => {});
  let buf = Buffer.alloc(0);
  await new Promise((resolve, reject) => {
    s.once('connect', () => s.write(upgradeHead(target, `127.0.0.1:${port}`)));
    const onData = (d) => {
      buf = Buffer.concat([buf, d]);
      const end = buf.indexOf('\r\n\r\n');
      if (end < 0) return;
      s.off('data', onData);
      const head = buf.subarray(0, end).toString('latin1');
      buf = buf.subarray(end + 4);
      if (!head.startsWith('HTTP/1.1 101')) reject(new Error(head));
      else resolve();
    };
    s.on('data', onData);
    s.once('close', () => reject(new Error('closed before the upgrade')));
    setTimeout(() => reject(new Error('no upgrade')), 10000).unref();
  });
  // Server frames are unmasked and may come in fragments.
  let parts = [], opcode = 0;
  const parse = () => {
    for (;;) {
      if (buf.length < 2) return;
      let len = buf[1] & 0x7f, at = 2;
      if (len === 126) { if (buf.length < 4) return; len = buf.readUInt16BE(2); at = 4; }
      else if (len === 127) { if (buf.length < 10) return; len = Number(buf.readBigUInt64BE(2)); at = 10; }
      if (buf.length < at + len) return;
      if ((buf[0] & 0x0f) !== 0) opcode = buf[0] & 0x0f;
      parts.push(buf.subarray(at, at + len));
      if (buf[0] & 0x80) {
        c.frames.push([opcode, Buffer.concat(parts)]);
        parts = [];
      }
      buf = buf.subarray(at + len);
    }
  };
  s.on('data', (d) => { buf = Buffer.concat([buf, d]); parse(); });
  parse();
  c.texts = () => c.frames.filter(([op]) => op === 1).map(([, p]) => JSON.parse(p.toString()));
  c.sendText = (text) => s.write(maskedFrame(1, text));
  c.send = (m) => c.sendText(JSON.stringify(m));
  return c;
}
