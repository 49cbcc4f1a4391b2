// A private network namespace for WebRTC tests. Chromium gathers no ICE candidates when only
// loopback exists, so a test makes a namespace with one veth pair and a default route, and runs
// Chromium and every server it talks to inside it. All traffic stays in the namespace.
//
// API (stable; other tests use it):
//   netnsSkip() → false, or a reason string to pass as a test's `skip` (not root, no `ip netns`).
//   const ns = makeNetns()          makes the namespace (names unique per process and call).
//     ns.name                        namespace name, for `ip netns exec`.
//     ns.addr                        '198.18.0.1': the namespace's own veth address (announce it
//                                    as the relay's -rtc-ip). Loopback works inside as usual.
//     ns.spawn(cmd, args, options)   child_process.spawn of cmd inside the namespace (options as
//                                    spawn's). `ip netns exec` execs cmd, so the pid is cmd's own.
//     ns.run(cmd, args, { env })     spawn with stdout/stderr collected: { proc, out, err,
//                                    waitFor(re, ms, stream='err') → match, exited, stop() }.
//     ns.chromium                    path of a wrapper script that runs /usr/bin/chromium inside.
//     ns.launch({ args, audible, env }) → { browser, close }, like browser.mjs launch() but with
//                                    Chromium inside the namespace and
//                                    --allow-loopback-in-peer-connection added.
//     ns.drop()                      kills what ns.spawn/run started, removes namespace and veth.
//   Namespaces still alive when the process exits (or gets SIGINT/SIGTERM) are dropped then.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, writeFileSync, chmodSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launch } from './browser.mjs';

export const NS_ADDR = '198.18.0.1';
const GATEWAY = '198.18.0.2';

function ip(...args) {
  execFileSync('ip', args, { stdio: 'ignore' });
}

export function netnsSkip() {
  if (process.getuid?.() !== 0) return 'needs root for a network namespace';
  try {
    execFileSync('ip', ['netns', 'list'], { stdio: 'ignore' });
  } catch {
    return 'needs `ip netns`';
  }
  return false;
}

const live = new Set();
function dropAll() {
  for (const ns of [...live]) ns.drop();
}
process.on('exit', dropAll);
for (const sig of ['SIGINT', 'SIGTERM']) {
  process.once(sig, () => {
    dropAll();
    process.exit(128 + (sig === 'SIGINT' ? 2 : 15));
  });
}

let made = 0;

export function makeNetns() {
  // Interface names are at most 15 characters; pid and a counter keep parallel test files apart.
  const tag = `${process.pid}x${made++}`;
  const name = `rvns${tag}`;
  const outer = `rv${tag}a`;
  const inner = `rv${tag}b`;
  const dir = mkdtempSync(join(tmpdir(), 'rv-netns-'));
  const children = new Set();
  const drop = () => {
    for (const c of children) {
      if (c.exitCode === null && c.signalCode === null) c.kill('SIGKILL');
    }
    children.clear();
    try { ip('netns', 'del', name); } catch {}
    try { ip('link', 'del', outer); } catch {}
    rmSync(dir, { recursive: true, force: true });
    live.delete(ns);
  };
  const ns = { name, addr: NS_ADDR, drop };
  live.add(ns);
  try {
    try { ip('netns', 'del', name); } catch {}
    try { ip('link', 'del', outer); } catch {}
    ip('netns', 'add', name);
    ip('link', 'add', outer, 'type', 'veth', 'peer', 'name', inner);
    ip('link', 'set', inner, 'netns', name);
    ip('netns', 'exec', name, 'ip', 'addr', 'add', `${NS_ADDR}/24`, 'dev', inner);
    ip('netns', 'exec', name, 'ip', 'link', 'set', inner, 'up');
    ip('netns', 'exec', name, 'ip', 'link', 'set', 'lo', 'up');
    // The outer end stays without an address, so several namespaces can exist at once; it
    // only has to be up for the inner end to have carrier. Nothing is routed out.
    ip('link', 'set', outer, 'up');
    ip('netns', 'exec', name, 'ip', 'route', 'add', 'default', 'via', GATEWAY, 'dev', inner, 'onlink');
  } catch (e) {
    drop();
    throw e;
  }

  ns.spawn = (cmd, args = [], options = {}) => {
    const child = spawn('ip', ['netns', 'exec', name, cmd, ...args], options);
    children.add(child);
    child.on('exit', () => children.delete(child));
    return child;
  };

  ns.run = (cmd, args = [], { env = {} } = {}) => {
    const proc = ns.spawn(cmd, args, { env: { ...process.env, ...env }, stdio: ['pipe', 'pipe', 'pipe'] });
    proc.stdin.on('error', () => {});
    const child = { proc, out: '', err: '', code: undefined, waiters: [] };
    const check = () => {
      child.waiters = child.waiters.filter((w) => {
        const m = child[w.stream].match(w.re);
        if (m) w.resolve(m);
        return !m;
      });
    };
    proc.stderr.setEncoding('utf8').on('data', (d) => { child.err += d; check(); });
    proc.stdout.setEncoding('utf8').on('data', (d) => { child.out += d; check(); });
    child.exited = new Promise((resolve) => proc.on('exit', (code, signal) => {
      child.code = code ?? signal;
      for (const w of child.waiters) w.reject(new Error(`${cmd} exited (${child.code}) before ${w.re}; stderr:\n${child.err}`));
      child.waiters = [];
      resolve(child.code);
    }));
    child.waitFor = (re, ms = 15000, stream = 'err') => new Promise((resolve, reject) => {
      const m = child[stream].match(re);
      if (m) return resolve(m);
      if (child.code !== undefined) return reject(new Error(`${cmd} exited (${child.code}) before ${re}; stderr:\n${child.err}`));
      const w = { re, stream, resolve, reject };
      child.waiters.push(w);
      setTimeout(() => {
        if (!child.waiters.includes(w)) return;
        child.waiters = child.waiters.filter((x) => x !== w);
        reject(new Error(`timed out waiting for ${re}; stderr:\n${child.err}`));
      }, ms).unref();
    });
    child.stop = async (signal = 'SIGKILL') => {
      if (child.code === undefined) proc.kill(signal);
      return child.exited;
    };
    return child;
  };

  ns.chromium = join(dir, 'chromium-in-ns');
  writeFileSync(ns.chromium, `#!/bin/sh\nexec ip netns exec ${name} /usr/bin/chromium "$@"\n`);
  chmodSync(ns.chromium, 0o755);

  ns.launch = ({ args = [], ...rest } = {}) =>
    launch({ ...rest, executablePath: ns.chromium, args: ['--allow-loopback-in-peer-connection', ...args] });

  return ns;
}
