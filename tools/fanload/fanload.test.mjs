// fanload against a scripted stand-in for the relay: whatever way the frames are cut and
// fragmented it hears every block, it answers the server's ping, its own frames are
// masked, and it fails (exit 1) on a block out of order, in the wrong format or malformed,
// or a malformed frame, while a gap is counted and not a failure.
//   RV_FANLOAD=build/tools/fanload/fanload node --test tools/fanload/fanload.test.mjs
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import net from 'node:net';

const fanload = process.env.RV_FANLOAD;
const S16 = 0x200;
const F32 = 0x000;

function frame(opcode, payload, { fin = true, mask = false } = {}) {
  const n = payload.length;
  const head = [(fin ? 0x80 : 0) | opcode];
  if (n < 126) head.push((mask ? 0x80 : 0) | n);
  else head.push((mask ? 0x80 : 0) | 126, n >> 8, n & 0xff);
  const parts = [Buffer.from(head)];
  if (mask) {
    const key = Buffer.from([1, 2, 3, 4]);
    parts.push(key, Buffer.from(payload.map((b, i) => b ^ key[i % 4])));
  } else {
    parts.push(payload);
  }
  return Buffer.concat(parts);
}

function block(counter, bits = S16) {
  const frames = 1024;
  const b = Buffer.alloc(16 + frames * (bits === F32 ? 8 : 4));
  b.writeUInt32LE(counter >>> 0, 0);
  b.writeUInt32LE(0x1 | bits, 4);
  b.writeDoubleLE(counter / 48000, 8);
  return b;
}
const binary = (counter, bits) => frame(2, block(counter, bits));
const text = (s) => frame(1, Buffer.from(s));

// Client frames as they come: each must be masked; yields [opcode, payload].
function clientFrames(buf) {
  const out = [];
  let at = 0;
  for (;;) {
    if (buf.length - at < 2) break;
    const masked = buf[at + 1] & 0x80;
    let len = buf[at + 1] & 0x7f;
    let p = at + 2;
    if (len === 126) { len = buf.readUInt16BE(p); p += 2; }
    if (buf.length < p + 4 + len) break;
    assert.ok(masked, 'a client frame is masked');
    const key = buf.subarray(p, p + 4);
    const payload = Buffer.from(buf.subarray(p + 4, p + 4 + len).map((b, i) => b ^ key[i % 4]));
    out.push([buf[at] & 0x0f, payload]);
    at = p + 4 + len;
  }
  return { frames: out, rest: buf.subarray(at) };
}

// Serves one listener: the upgrade, "hello", then once its format came, `script` (a list of
// byte chunks, each its own write a moment apart) and in-order blocks from `from` on.
async function standIn(script, from) {
  const seen = { format: null, pong: null, pings: 0, scripted: false };
  const server = net.createServer((sock) => {
    let buf = Buffer.alloc(0);
    let upgraded = false;
    let timer;
    sock.on('error', () => {});
    sock.on('close', () => clearInterval(timer));
    sock.on('data', async (d) => {
      buf = Buffer.concat([buf, d]);
      if (!upgraded) {
        const end = buf.indexOf('\r\n\r\n');
        if (end < 0) return;
        const key = /sec-websocket-key:\s*(\S+)/i.exec(buf.subarray(0, end).toString())[1];
        const accept = crypto.createHash('sha1').update(`${key}258EAFA5-E914-47DA-95CA-C5AB0DC85B11`).digest('base64');
        buf = buf.subarray(end + 4);
        upgraded = true;
        // The 101 and the hello in one write: the reader must take what follows the head.
        sock.write(Buffer.concat([Buffer.from('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n'
          + `Connection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`), text('{"type":"hello","you":1}')]));
      }
      const { frames, rest } = clientFrames(buf);
      buf = rest;
      for (const [op, payload] of frames) {
        const t = payload.toString();
        if (op === 10) seen.pong = t;
        if (op !== 1) continue;
        if (t.includes('"type":"ping"')) {
          seen.pings++;
          // Never inside the script's frames, which it may cut.
          if (seen.scripted) sock.write(text(t));
        }
        if (!t.includes('"type":"format"') || seen.format) continue;
        seen.format = JSON.parse(t).value;
        for (const chunk of script) {
          sock.write(chunk);
          await new Promise((r) => setTimeout(r, 2));
        }
        seen.scripted = true;
        // fanload may have gone while the script was being written (a fault it closed on,
        // or a slow run): then there is nothing to keep sending to.
        if (sock.destroyed) return;
        let counter = from;
        timer = setInterval(() => {
          if (sock.destroyed) {
            clearInterval(timer);
            return;
          }
          sock.write(binary(counter));
          counter += 1024;
        }, 20);
      }
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { server, seen, port: server.address().port };
}

function run(port) {
  return new Promise((resolve) => {
    const p = spawn(fanload, ['--url', `ws://127.0.0.1:${port}/s/x/ws3`, '-n', '1', '--seconds', '2',
      '--connect-seconds', '10', '--threads', '1', '--formats', 's16']);
    let out = '';
    p.stdout.on('data', (d) => { out += d; });
    p.stderr.on('data', (d) => { out += d; });
    const kill = setTimeout(() => p.kill('SIGKILL'), 30000);
    // 'close', not 'exit': the output may still be on its way when the process exits.
    p.on('close', (code) => {
      clearTimeout(kill);
      const line = out.split('\n').find((l) => l.startsWith('result ')) || '';
      const r = Object.fromEntries(line.split(' ').slice(1).map((kv) => kv.split('=')).map(([k, v]) => [k, Number(v)]));
      resolve({ code, r, out });
    });
  });
}

// Bytes cut into pieces, each its own write: the first `fine` bytes one by one (through
// the frame headers), the rest `size` at a time.
const cut = (bytes, fine, size) => [...bytes.subarray(0, fine)].map((b) => Buffer.from([b])).concat(
  Array.from({ length: Math.ceil((bytes.length - fine) / size) },
    (_, i) => bytes.subarray(fine + i * size, fine + (i + 1) * size)));

const fragmented = (counter) => {
  const b = block(counter);
  return Buffer.concat([frame(2, b.subarray(0, 100), { fin: false }), frame(9, Buffer.from('srv-ping')),
    frame(0, b.subarray(100, 3000), { fin: false }), frame(0, b.subarray(3000))]);
};

const cases = [
  { name: 'frames cut at every size, fragmented, several in one write',
    script: [...cut(Buffer.concat([binary(0), binary(1024)]), 24, 1000), ...cut(fragmented(2048), 20, 700),
      Buffer.concat([binary(3072), binary(4096), binary(5120)])],
    from: 6144, code: 0, want: { gaps: 0, order: 0, wrong: 0, malformed: 0, closed: 0 }, pong: 'srv-ping' },
  { name: 'a gap is counted, not a failure', script: [binary(0), binary(3072)], from: 4096, code: 0,
    want: { gaps: 1, order: 0, malformed: 0 } },
  { name: 'a block out of order', script: [binary(0), binary(1024), binary(1024)], from: 2048, code: 1,
    want: { order: 1 } },
  { name: 'a block in another format once the asked one came', script: [binary(0), binary(1024, F32)], from: 2048,
    code: 1, want: { wrong: 1 } },
  { name: 'a block that is not whole frames', script: [binary(0), frame(2, Buffer.alloc(21))], from: 1024, code: 1,
    want: { malformed: 1 } },
  { name: 'a masked frame from the server', script: [binary(0), frame(2, block(1024), { mask: true })], from: 2048,
    code: 1, want: { malformed: 1, closed: 1 } },
  { name: 'a message inside a fragmented one', script: [frame(2, Buffer.from('ab'), { fin: false }), binary(0)],
    from: 1024, code: 1, want: { malformed: 1, closed: 1 } },
];

// Each run holds fanload for its window and its wind-down: the cases run side by side.
test('fanload against a scripted relay', { skip: !fanload && 'RV_FANLOAD not set', concurrency: true }, async (t) => {
  await Promise.all(cases.map((c) => t.test(c.name, async () => {
    const s = await standIn(c.script, c.from);
    try {
      const { code, r, out } = await run(s.port);
      assert.equal(s.seen.format, 's16', out);
      assert.equal(code, c.code, out);
      for (const [k, v] of Object.entries(c.want)) assert.equal(r[k], v, `${k}\n${out}`);
      if (c.pong) assert.equal(s.seen.pong, c.pong, out);
      if (c.code === 0) {
        // Pings go out masked and their echoes are timed.
        assert.ok(s.seen.pings >= 1 && r.echoed >= 1, out);
        assert.equal(r.heard, 1, out);
      }
    } finally {
      s.server.close();
    }
  })));
});
