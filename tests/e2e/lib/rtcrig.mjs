// The whole chain for WebRTC calls, inside a network namespace: accounts stand-in, the test host
// (with a fan key), `rvrelay serve` with its WebRTC port on the namespace's address, and
// `rvrelay agent` linking the host to the relay. Chromium from ns.launch() reaches the listener
// page at `link` (http://127.0.0.1:PORT/s/..., a secure context) and calls the relay.
//
// API (stable; other tests use it):
//   rtcRigSkip() → false or a reason (no namespace, relay or test host not built).
//   const rig = await startRtcRig({ password, shareToken, relayEnv, hostArgs, hostEnv, tapStudio })
//     rig.ns        the namespace (see netns.mjs: ns.launch, ns.spawn, ns.addr, ...)
//     rig.link      the relay link for listeners, with ?k=<shareToken> when one is given
//     rig.host      the test host (testhost.mjs: cmd(line), lines, stderr(), ...)
//     rig.relay     `rvrelay serve` (netns run child: err, waitFor(re), port, base, rtcPort)
//     rig.agent     `rvrelay agent` (netns run child)
//     rig.password, rig.pk (the page's pk for password), rig.shareToken, rig.fanKey,
//     rig.ownerKey  (`${origin}/stats?key=${ownerKey}` is a same-origin document without scripts)
//     rig.tap       with tapStudio: the texts the relay sends the studio on listeners' control
//                   connections (e.g. '{"type":"rtc","on":true}'), seen by a pass-through
//                   proxy between agent and test host: { texts, count(text),
//                   until(pred, ms, what) → text, hold(), release() }. hold() keeps back what
//                   the studio sends on control connections opened from then on (after its
//                   upgrade answer, so the relay's dial completes) until release().
//     await rig.stop()   stops everything and drops the namespace; throws when a sanitizer
//                        reported in the relay, the agent or the test host.
import { existsSync, mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { join, dirname, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { makeNetns, netnsSkip } from './netns.mjs';
import { startTestHost, testHostBuilt, passwordHash } from './testhost.mjs';

const REPO = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..', '..');
const BUILD = process.env.RV_BUILD || join(REPO, 'build');
export const RELAY = join(BUILD, 'relay', 'rvrelay');
const ACCOUNTS = join(REPO, 'tools', 'accounts', 'accounts.mjs');

const SECRET = 'id-secret-for-rtc-tests';
const TOKEN = 'd'.repeat(64);
const FAN_KEY = 'e'.repeat(32);
const OWNER_KEY = 'rtc-owner-key';

export function rtcRigSkip() {
  const ns = netnsSkip();
  if (ns) return ns;
  if (!existsSync(RELAY)) return `relay not built: ${RELAY}`;
  if (!testHostBuilt()) return 'test host not built';
  return false;
}

export async function startRtcRig({
  password = 'violet lantern 9', shareToken = 'rtc7share', relayEnv = {}, hostArgs = [], hostEnv = {},
  tapStudio = false,
} = {}) {
  const ns = makeNetns();
  const data = mkdtempSync(join(tmpdir(), 'rv-rtcrig-'));
  writeFileSync(join(data, 'id.secret'), SECRET);
  writeFileSync(join(data, 'owner.key'), OWNER_KEY);
  const rig = { ns, password, pk: passwordHash(password), shareToken, fanKey: FAN_KEY, ownerKey: OWNER_KEY };
  rig.stop = async () => {
    for (const c of [rig.agent, rig.tapProc, rig.relay, rig.accounts]) await c?.stop();
    const host = await rig.host?.stop(5000);
    ns.drop();
    rmSync(data, { recursive: true, force: true });
    // Sanitized builds: a report from any of them fails the caller.
    const reports = [['relay', rig.relay?.err], ['agent', rig.agent?.err], ['test host', host?.stderr]]
      .filter(([, err]) => /ERROR: \w+Sanitizer|runtime error:/.test(err || ''));
    if (reports.length) throw new Error(reports.map(([who, err]) => `${who}:\n${err}`).join('\n'));
  };
  try {
    // Every port is free in a fresh namespace, so fixed ones do.
    rig.accounts = ns.run(process.execPath, [ACCOUNTS, '--port', '18080']);
    const api = (await rig.accounts.waitFor(/listening (\S+)/, 10000, 'out'))[1];
    rig.accounts.proc.stdin.write(`token ${TOKEN} acct-rtc\n`);
    await rig.accounts.waitFor(/ok/, 5000, 'out');

    rig.host = await startTestHost({
      password, fanKey: FAN_KEY, shareToken, args: hostArgs, env: hostEnv, spawn: ns.spawn,
    });

    rig.relay = ns.run(RELAY, ['serve', '-plain', '127.0.0.1:18443', '-data', data, '-api', api,
      '-rtc-port', '3479', '-rtc-ip', ns.addr], { env: relayEnv });
    await rig.relay.waitFor(/relay \(plain HTTP\) on /, 10000);
    await rig.relay.waitFor(/webrtc voice (on port \d+|off.*)/, 10000);
    rig.relay.port = 18443;
    rig.relay.rtcPort = 3479;
    rig.relay.base = 'http://127.0.0.1:18443';

    let studioPort = rig.host.listenerPort;
    if (tapStudio) {
      const tapPort = 18090;
      rig.tapProc = ns.run(process.execPath, [fileURLToPath(import.meta.url), 'tap', String(tapPort), String(studioPort)]);
      await rig.tapProc.waitFor(/^tap ready/m, 10000, 'out');
      rig.tap = tapReader(rig.tapProc);
      studioPort = tapPort;
    }
    rig.agent = ns.run(RELAY, ['agent', '-server', rig.relay.base, '-port', String(studioPort)], {
      env: { RVRELAY_TOKEN: TOKEN, RVRELAY_KEY: '', RVRELAY_FANKEY: FAN_KEY },
    });
    const link = (await rig.agent.waitFor(/Your relay link: (\S+)\n/, 15000))[1];
    rig.link = shareToken ? `${link}${link.includes('?') ? '&' : '?'}k=${shareToken}` : link;
    return rig;
  } catch (e) {
    await rig.stop();
    throw e;
  }
}

function tapReader(child) {
  const texts = () => child.out.split('\n').filter((l) => l.startsWith('ctl ')).map((l) => l.slice(4));
  let asked = 0;
  // The tap acknowledges every command with its number on a line of its own.
  const command = async (verb) => {
    const n = ++asked;
    child.proc.stdin.write(`${verb} ${n}\n`);
    await child.waitFor(new RegExp(`^tap ${verb} ${n}$`, 'm'), 10000, 'out');
  };
  return {
    hold: () => command('hold'),
    release: () => command('release'),
    get texts() { return texts(); },
    count: (text) => texts().filter((t) => t === text).length,
    async until(pred, ms = 10000, what = 'a text to the studio') {
      const end = Date.now() + ms;
      for (;;) {
        const hit = texts().find(pred);
        if (hit !== undefined) return hit;
        if (Date.now() > end) throw new Error(`timed out waiting for ${what}; seen: ${texts().join(' | ')}`);
        await new Promise((r) => setTimeout(r, 50));
      }
    },
  };
}

// The client side of one connection to the studio, read from its raw chunks: the request head,
// then, on a WebSocket upgraded at "/ws3?...ctl=1...", every complete text message (fragments
// joined, masks removed). push(chunk) returns the texts completed by that chunk; `watching`
// turns false for any other connection, whose bytes are then not looked at.
export function ctlTextReader() {
  let buf = Buffer.alloc(0);
  let head = null;
  let text = null;
  const r = { watching: true };
  r.push = (d) => {
    const texts = [];
    if (!r.watching) return texts;
    buf = Buffer.concat([buf, d]);
    if (head === null) {
      const end = buf.indexOf('\r\n\r\n');
      if (end < 0) return texts;
      head = buf.subarray(0, end).toString('latin1');
      buf = buf.subarray(end + 4);
      r.watching = /^GET \S*ws3\?\S*ctl=1/.test(head) && /^upgrade: *websocket/im.test(head);
      if (!r.watching) return texts;
    }
    for (;;) {
      if (buf.length < 2) return texts;
      // 126 or 127 here picks the length's form; a 16-bit length that follows may itself be 127.
      let len = buf[1] & 0x7f;
      let off = 2;
      if (len === 126) {
        if (buf.length < 4) return texts;
        len = buf.readUInt16BE(2);
        off = 4;
      } else if (len === 127) {
        if (buf.length < 10) return texts;
        len = Number(buf.readBigUInt64BE(2));
        off = 10;
      }
      const masked = buf[1] & 0x80;
      if (masked) off += 4;
      if (buf.length < off + len) return texts;
      const mask = masked ? buf.subarray(off - 4, off) : null;
      const op = buf[0] & 0x0f;
      const fin = buf[0] & 0x80;
      if (op === 1 || (op === 0 && text !== null)) {
        const p = Buffer.from(buf.subarray(off, off + len));
        if (mask) for (let k = 0; k < p.length; k++) p[k] ^= mask[k % 4];
        text = Buffer.concat([text || Buffer.alloc(0), p]);
        if (fin) {
          texts.push(text.toString());
          text = null;
        }
      }
      buf = buf.subarray(off + len);
    }
  };
  return r;
}

// The pass-through proxy (run inside the namespace as `node rtcrig.mjs tap LISTEN TARGET`):
// copies bytes both ways unchanged and prints "ctl <text>" for every text message a client
// sends on a control connection (ctlTextReader). Commands on stdin, each acknowledged as
// "tap <command>": "hold N" keeps back what the studio sends on control connections opened from
// then on, once its answer head has passed; "release N" sends what was kept and holds no more.
function runTap(listen, target) {
  let holding = false;
  const held = new Set();
  const server = net.createServer((client) => {
    const up = net.connect(target, '127.0.0.1');
    const reader = ctlTextReader();
    // For a held connection: the studio's bytes not yet passed, and whether its head has.
    const hold = holding ? { head: Buffer.alloc(0), headDone: false, kept: [], ended: false } : null;
    if (hold) {
      held.add(hold);
      hold.flush = () => {
        if (!hold.headDone) client.write(hold.head);
        hold.headDone = true;
        for (const d of hold.kept) client.write(d);
        hold.kept = [];
        if (hold.ended) client.destroy();
      };
    }
    client.on('error', () => {});
    up.on('error', () => {});
    client.on('close', () => { up.destroy(); held.delete(hold); });
    up.on('close', () => {
      if (hold && holding && reader.watching) hold.ended = true;
      else client.destroy();
    });
    up.on('data', (d) => {
      if (!hold || !reader.watching || !holding) return client.write(d);
      if (!hold.headDone) {
        hold.head = Buffer.concat([hold.head, d]);
        const end = hold.head.indexOf('\r\n\r\n');
        if (end < 0) return;
        hold.headDone = true;
        client.write(hold.head.subarray(0, end + 4));
        d = hold.head.subarray(end + 4);
        if (!d.length) return;
      }
      hold.kept.push(d);
    });
    client.on('data', (d) => {
      up.write(d);
      for (const t of reader.push(d)) process.stdout.write(`ctl ${t.replace(/\n/g, ' ')}\n`);
    });
  });
  let line = '';
  process.stdin.setEncoding('utf8').on('data', (d) => {
    line += d;
    for (let nl; (nl = line.indexOf('\n')) >= 0; line = line.slice(nl + 1)) {
      const cmd = line.slice(0, nl).trim();
      if (cmd.startsWith('hold ')) holding = true;
      if (cmd.startsWith('release ')) {
        holding = false;
        for (const h of held) h.flush();
        held.clear();
      }
      process.stdout.write(`tap ${cmd}\n`);
    }
  });
  server.listen(listen, '127.0.0.1', () => process.stdout.write('tap ready\n'));
}

if (process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href && process.argv[2] === 'tap') {
  runTap(Number(process.argv[3]), Number(process.argv[4]));
}
