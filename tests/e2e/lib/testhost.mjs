// Spawns the stream server's test host (tools/testhost/rv_testhost) on a random port offset,
// waits for "ready", and offers its stdin commands. One host per call; stop() ends it.
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { createHash } from 'node:crypto';

const REPO = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..');
export const TESTHOST = join(process.env.RV_BUILD || join(REPO, 'build'), 'tools', 'testhost', 'rv_testhost');

export const testHostBuilt = () => existsSync(TESTHOST);

// The session password hash the page sends as pk.
export const passwordHash = (password) =>
  createHash('sha256').update(`quillfence:${password}`, 'utf8').digest('hex');

// A multiple of 40 between 200 and 22000: the host's 21 ports stay clear of a normal instance
// and below the kernel's range for outgoing connections (32768 and up).
const randomOffset = () => 40 * (5 + Math.floor(Math.random() * 546));

const live = new Set();
process.on('exit', () => { for (const p of live) p.kill('SIGKILL'); });

// startTestHost(options) → host
//   options: password, fanKey, shareToken, maxListeners, receiveDirs [..], noAbSwitch,
//            portOffset (fixed, no retry), env {..}, args [..], startMs (default 30000),
//            spawn (a child_process.spawn stand-in, e.g. a network namespace's)
//   host: { ingestPort, listenerPort, fanKey, link, portOffset, origin, ws(path, query),
//           cmd(line), stop() → {code, signal}, lines (other stdout lines), stderr() }
export async function startTestHost(options = {}) {
  if (!testHostBuilt()) throw new Error(`test host not built: ${TESTHOST}`);
  const tries = options.portOffset !== undefined ? 1 : 8;
  let last;
  for (let i = 0; i < tries; i++) {
    const offset = options.portOffset ?? randomOffset();
    const r = await startOnce(options, offset);
    if (r.host) return r.host;
    last = r.error;
  }
  throw last;
}

function buildArgs(o, offset) {
  const a = ['--port-offset', String(offset)];
  if (o.password !== undefined) a.push('--password', o.password);
  if (o.fanKey !== undefined) a.push('--fan-key', o.fanKey);
  if (o.shareToken !== undefined) a.push('--share-token', o.shareToken);
  if (o.maxListeners !== undefined) a.push('--max-listeners', String(o.maxListeners));
  for (const d of o.receiveDirs || []) a.push('--receive-dir', d);
  if (o.noAbSwitch) a.push('--no-ab-switch');
  return [...a, ...(o.args || [])];
}

function startOnce(options, offset) {
  // The host's own settings come from the flags; the caller's environment must not add any.
  const env = Object.fromEntries(Object.entries(process.env).filter(([k]) => !k.startsWith('RUVOSTREAM_')));
  const proc = (options.spawn || spawn)(TESTHOST, buildArgs(options, offset), {
    env: { ...env, ...(options.env || {}) },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  live.add(proc);
  let stderr = '';
  proc.stderr.on('data', (d) => { stderr += d; if (process.env.RV_TESTHOST_VERBOSE) process.stderr.write(d); });
  proc.stdin.on('error', () => {});  // a host that died is reported by its exit

  const exited = new Promise((resolve) => {
    proc.on('exit', (code, signal) => { live.delete(proc); resolve({ code, signal }); });
    proc.on('error', (err) => { live.delete(proc); resolve({ code: null, signal: null, err }); });
  });

  const info = {};
  const lines = [];
  const pending = [];  // FIFO of { resolve, reject, line } awaiting "ok" / "error: ..."
  let ready = false;

  return new Promise((resolveStart) => {
    const startTimer = setTimeout(() => {
      proc.kill('SIGKILL');
      resolveStart({ error: new Error(`test host not ready within ${options.startMs ?? 30000} ms\n${stderr}`) });
    }, options.startMs ?? 30000);

    exited.then(({ code, signal, err }) => {
      for (const p of pending.splice(0)) p.reject(new Error(`test host exited during "${p.line}"\n${stderr}`));
      if (!ready) {
        clearTimeout(startTimer);
        resolveStart({ error: new Error(`test host failed to start (code ${code}, signal ${signal}): ${err || stderr}`) });
      }
    });

    createInterface({ input: proc.stdout }).on('line', (line) => {
      if (!ready) {
        const m = /^(ingest-port|listener-port|fan-key|link) (.*)$/.exec(line);
        if (m) { info[m[1]] = m[2]; return; }
        if (line !== 'ready') { lines.push(line); return; }
        ready = true;
        clearTimeout(startTimer);
        resolveStart({ host: makeHost() });
        return;
      }
      if ((line === 'ok' || line.startsWith('error:')) && pending.length) {
        const p = pending.shift();
        if (line === 'ok') p.resolve(); else p.reject(new Error(`${p.line}: ${line}`));
        return;
      }
      lines.push(line);
    });

    function makeHost() {
      const listenerPort = Number(info['listener-port']);
      const origin = `http://127.0.0.1:${listenerPort}`;
      let stopping;
      return {
        proc,
        portOffset: offset,
        ingestPort: Number(info['ingest-port']),
        listenerPort,
        fanKey: info['fan-key'],
        link: info.link,
        origin,
        lines,
        stderr: () => stderr,
        ws: (path = '/ws3', query = '') => `ws://127.0.0.1:${listenerPort}${path}${query ? `?${query}` : ''}`,
        cmd(line) {
          return new Promise((resolve, reject) => {
            const timer = setTimeout(() => reject(new Error(`no answer to "${line}"`)), 10000);
            pending.push({
              line,
              resolve: () => { clearTimeout(timer); resolve(); },
              reject: (e) => { clearTimeout(timer); reject(e); },
            });
            proc.stdin.write(`${line}\n`);
          });
        },
        // Asks the host to quit; kills it when it has not ended within ms. The exit status
        // tells a clean stop (0) from a crash or a sanitizer report.
        stop(ms = 15000) {
          stopping ??= (async () => {
            if (proc.exitCode === null && proc.signalCode === null) {
              proc.stdin.write('quit\n');
              proc.stdin.end();
            }
            const timer = setTimeout(() => proc.kill('SIGKILL'), ms);
            const r = await exited;
            clearTimeout(timer);
            return { code: r.code, signal: r.signal, stderr };
          })();
          return stopping;
        },
      };
    }
  });
}
