// The whole chain for WebRTC calls, inside a network namespace: accounts stand-in, the test host
// (with a fan key), `rvrelay serve` with its WebRTC port on the namespace's address, and
// `rvrelay agent` linking the host to the relay. Chromium from ns.launch() reaches the listener
// page at `link` (http://127.0.0.1:PORT/s/..., a secure context) and calls the relay.
//
// API (stable; other tests use it):
//   rtcRigSkip() → false or a reason (no namespace, relay or test host not built).
//   const rig = await startRtcRig({ password, shareToken, relayEnv, hostArgs, hostEnv })
//     rig.ns        the namespace (see netns.mjs: ns.launch, ns.spawn, ns.addr, ...)
//     rig.link      the relay link for listeners, with ?k=<shareToken> when one is given
//     rig.host      the test host (testhost.mjs: cmd(line), lines, stderr(), ...)
//     rig.relay     `rvrelay serve` (netns run child: err, waitFor(re), port, base, rtcPort)
//     rig.agent     `rvrelay agent` (netns run child)
//     rig.password, rig.pk (the page's pk for password), rig.shareToken, rig.fanKey
//     await rig.stop()   stops everything and drops the namespace.
import { existsSync, mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { makeNetns, netnsSkip } from './netns.mjs';
import { startTestHost, testHostBuilt, passwordHash } from './testhost.mjs';

const REPO = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..', '..');
const BUILD = process.env.RV_BUILD || join(REPO, 'build');
export const RELAY = join(BUILD, 'relay', 'rvrelay');
const ACCOUNTS = join(REPO, 'tools', 'accounts', 'accounts.mjs');

const SECRET = 'id-secret-for-rtc-tests';
const TOKEN = 'd'.repeat(64);
const FAN_KEY = 'e'.repeat(32);

export function rtcRigSkip() {
  const ns = netnsSkip();
  if (ns) return ns;
  if (!existsSync(RELAY)) return `relay not built: ${RELAY}`;
  if (!testHostBuilt()) return 'test host not built';
  return false;
}

export async function startRtcRig({
  password = 'violet lantern 9', shareToken = 'rtc7share', relayEnv = {}, hostArgs = [], hostEnv = {},
} = {}) {
  const ns = makeNetns();
  const data = mkdtempSync(join(tmpdir(), 'rv-rtcrig-'));
  writeFileSync(join(data, 'id.secret'), SECRET);
  writeFileSync(join(data, 'owner.key'), 'owner-key');
  const rig = { ns, password, pk: passwordHash(password), shareToken, fanKey: FAN_KEY };
  rig.stop = async () => {
    for (const c of [rig.agent, rig.relay, rig.accounts]) await c?.stop();
    await rig.host?.stop(5000);
    ns.drop();
    rmSync(data, { recursive: true, force: true });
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

    rig.agent = ns.run(RELAY, ['agent', '-server', rig.relay.base, '-port', String(rig.host.listenerPort)], {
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
