// The RuvoStream program as a test instance: a fresh HOME and TMPDIR (the caller's
// RUVOSTREAM_ and XDG_ settings left out), a random port offset, its standard output
// collected line by line; and the scripted ingest client (the plug-in's stand-in) beside it.
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { waitUntil } from './browser.mjs';

const REPO = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..');
const BUILD = process.env.RV_BUILD || join(REPO, 'build');
export const APP = join(BUILD, 'app', 'RuvoStream');
export const INGEST = join(BUILD, 'tools', 'ingest', 'rv-ingest');
export const appSkip = !existsSync(APP) ? `app not built (${APP})`
  : !existsSync(INGEST) ? `rv-ingest not built (${INGEST})`
  : !process.env.PULSE_SERVER ? 'no PulseAudio daemon (PULSE_SERVER)' : false;

const live = new Set();
process.on('exit', () => { for (const p of live) p.kill('SIGKILL'); });

// The accounts web service is never the real one: a closed loopback port unless the test
// names its stand-in.
export function freshEnv(extra = {}) {
  const root = mkdtempSync(join(tmpdir(), 'rvapp-'));
  const home = join(root, 'home');
  const tmp = join(root, 'tmp');
  execFileSync('mkdir', ['-p', home, tmp]);
  const env = Object.fromEntries(Object.entries(process.env)
    .filter(([k]) => !k.startsWith('RUVOSTREAM_') && !k.startsWith('XDG_')));
  return {
    root, home, tmp,
    env: { ...env, HOME: home, TMPDIR: tmp, QT_QPA_PLATFORM: 'offscreen', RUVOSTREAM_API: 'http://127.0.0.1:9/api.php', ...extra },
  };
}

// Collects a child's output lines and stderr; killed when the test process exits.
export function track(proc) {
  live.add(proc);
  const p = { proc, lines: [], stderr: '' };
  let partial = '';
  proc.stdout.on('data', (d) => {
    const parts = (partial + d).split('\n');
    partial = parts.pop();
    p.lines.push(...parts.filter(Boolean));
  });
  proc.stderr.on('data', (d) => { p.stderr += d; });
  p.exited = new Promise((resolve) => proc.on('exit', (code, signal) => { live.delete(proc); resolve({ code, signal }); }));
  p.stop = async (signal = 'SIGTERM') => { proc.kill(signal); return p.exited; };
  // The first line (after `from`) that matches, within ms.
  p.waitLine = (re, ms = 10000, from = 0) =>
    waitUntil(() => p.lines.slice(from).find((l) => re.test(l)), ms, `a line like ${re} (got: ${p.lines.slice(-5).join(' | ')})`);
  return p;
}

// A test instance on a free offset, once it prints its listener link.
export async function startApp(extra = {}) {
  for (let i = 0; i < 6; i++) {
    const offset = 40 * (5 + Math.floor(Math.random() * 546));
    const files = freshEnv();
    const app = track(spawn(APP, [], {
      env: { ...files.env, RUVOSTREAM_PORT_OFFSET: String(offset), ...extra }, stdio: ['ignore', 'pipe', 'pipe'],
    }));
    const link = await Promise.race([
      app.waitLine(/^listener-link /, 20000).catch(() => null),
      app.exited.then(() => null),
    ]);
    if (link) {
      const url = new URL(link.slice('listener-link '.length));
      return Object.assign(app, { offset, files, origin: `http://127.0.0.1:${url.port}`, cleanup: () => rmSync(files.root, { recursive: true, force: true }) });
    }
    await app.stop('SIGKILL');
    rmSync(files.root, { recursive: true, force: true });
  }
  throw new Error('the app did not start on any offset');
}

// rv-ingest connected to the app's ingest port; send(line) writes one command.
export function startIngest(app) {
  const ing = track(spawn(INGEST, [], {
    env: { ...process.env, RUVOSTREAM_PORT_OFFSET: String(app.offset) }, stdio: ['pipe', 'pipe', 'pipe'],
  }));
  ing.send = (line) => ing.proc.stdin.write(`${line}\n`);
  ing.close = async () => { ing.send('quit'); ing.proc.stdin.end(); return ing.exited; };
  return ing;
}
