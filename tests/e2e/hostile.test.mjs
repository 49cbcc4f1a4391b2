// Hostile peers against the stream server's test host, over raw loopback sockets: a
// listener that never reads while it pings or floods unknown texts, a renaming loop, and
// connections that never finish their request head. The host's memory is read from
// /proc; every loop is bounded.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { readFileSync } from 'node:fs';
import { maskedFrame, rawWebSocket, upgradeHead } from './lib/rawws.mjs';
import { startTestHost, testHostBuilt, TESTHOST } from './lib/testhost.mjs';

const skip = testHostBuilt() ? false : `test host not built (${TESTHOST})`;

const rssMb = (pid) => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) / 1024;

const frame = maskedFrame;

// Opens a raw connection and sends `head`; resolves with the socket once connected.
function connect(port, head) {
  return new Promise((resolve, reject) => {
    const s = net.connect(port, '127.0.0.1', () => { s.write(head); resolve(s); });
    s.on('error', reject);
  });
}

const upgradeQuery = (query) => upgradeHead(`/ws3?${query}`);

// A listener that reads: collects its text messages.
async function reader(port, query) {
  const c = await rawWebSocket(port, `/ws3?${query}`);
  return { s: c.s, get texts() { return c.texts(); }, send: c.send };
}

async function until(cond, ms, what) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await cond()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.fail(`timed out: ${what}`);
}

test('a listener that never reads is closed, whether it pings or floods texts', { skip }, async (t) => {
  const host = await startTestHost();
  try {
    const pid = host.proc.pid;
    for (const [what, unit] of [
      ['pings', frame(9, 'p'.repeat(125))],
      ['echoed texts', frame(1, JSON.stringify({ type: 'flood', p: 'e'.repeat(8000) }))],
    ]) {
      const before = rssMb(pid);
      const s = await connect(host.listenerPort, upgradeQuery(`v=${what.length}`));
      s.pause();  // never reads
      let closed = false;
      s.on('close', () => { closed = true; });
      s.on('error', () => {});
      const batch = Buffer.concat(Array(Math.ceil(65536 / unit.length)).fill(unit));
      let written = 0;
      // At most 256 MB; the server closes long before.
      while (!closed && written < 256 * 1048576) {
        if (!s.write(batch)) await new Promise((r) => { s.once('drain', r); s.once('close', r); });
        written += batch.length;
      }
      await until(() => closed, 10000, `${what}: the server closes the connection`);
      const grown = rssMb(pid) - before;
      t.diagnostic(`${what}: closed after ${(written / 1048576).toFixed(1)} MB written; the host grew by ${grown.toFixed(1)} MB`);
      assert.ok(written < 128 * 1048576, `${what}: closed after ${written >> 20} MB`);
      assert.ok(grown < 96, `${what}: the host grew by ${grown.toFixed(0)} MB`);
    }
  } finally {
    const r = await host.stop();
    assert.equal(r.code, 0, r.stderr);
  }
});

test('a renaming loop sends the others a people list at most once per 300 ms', { skip }, async (t) => {
  const host = await startTestHost();
  try {
    const a = await reader(host.listenerPort, 'v=a');
    const b = await reader(host.listenerPort, 'v=b');
    await until(() => b.texts.some((m) => m.type === 'hello'), 5000, 'hello');
    await until(() => a.texts.some((m) => m.type === 'people' && m.count === 2), 5000, 'both listed');
    const t0 = Date.now();
    const before = b.texts.length;
    for (let i = 0; i < 3000; i++) a.send({ type: 'name', name: `n${i}` });
    await until(() => b.texts.some((m) => m.type === 'people' && m.names.includes('n2999')), 5000, 'last name');
    const ms = Date.now() - t0;
    const lists = b.texts.slice(before).filter((m) => m.type === 'people').length;
    t.diagnostic(`${lists} people lists in ${ms} ms`);
    assert.ok(lists <= ms / 300 + 2, `${lists} lists in ${ms} ms`);
    a.s.destroy();
    b.s.destroy();
  } finally {
    const r = await host.stop();
    assert.equal(r.code, 0, r.stderr);
  }
});

test('100 unfinished request heads are closed within about 10 s and listeners get in again', { skip }, async () => {
  const host = await startTestHost();
  try {
    const heads = [];
    for (let i = 0; i < 100; i++) {
      const s = await connect(host.listenerPort, 'GET /ws3 HTTP/1.1\r\nHost: x\r\n');
      s.on('error', () => {});
      s.closedByServer = false;
      s.on('close', () => { s.closedByServer = true; });
      heads.push(s);
    }
    // Every slot is held: a listener now is turned away at once.
    const early = await connect(host.listenerPort, upgradeQuery('v=early')).catch(() => null);
    if (early) {
      let shut = false;
      early.on('error', () => {});
      early.on('close', () => { shut = true; });
      early.resume();
      await until(() => shut, 5000, 'a listener is shut out while the heads hold the slots');
    }
    await until(() => heads.every((s) => s.closedByServer), 15000, 'the heads are closed');
    const late = await reader(host.listenerPort, 'v=late');
    await until(() => late.texts.some((m) => m.type === 'hello'), 5000, 'a listener gets in again');
    late.s.destroy();
  } finally {
    const r = await host.stop();
    assert.equal(r.code, 0, r.stderr);
  }
});
