// The RuvoStream program itself, black-box: started as a test instance (offscreen, the run's
// private D-Bus and PulseAudio, a random port offset, a temporary HOME and TMPDIR), it serves
// the page, plays the test tone to a Chromium listener, echoes a listener's chat with the
// chat-echo switch, ends with status 0 on SIGTERM (also during launch), ends at once when its
// ingest port is taken, reopens the running copy on a second launch, and keeps its files out
// of the user's folders. A normal instance, in a network namespace of its own so its fixed
// ports are private, writes its settings file 0600.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { loudestSecond, power, record, rms } from './lib/audio.mjs';
import { launch, waitUntil } from './lib/browser.mjs';
import { makeNetns, netnsSkip } from './lib/netns.mjs';
import { freshEnv } from './lib/appproc.mjs';

const REPO = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const APP = join(process.env.RV_BUILD || join(REPO, 'build'), 'app', 'RuvoStream');
const skip = !existsSync(APP) ? `app not built (${APP})`
  : !process.env.PULSE_SERVER ? 'no PulseAudio daemon (PULSE_SERVER)' : false;

const randomOffset = () => 40 * (5 + Math.floor(Math.random() * 546));
const live = new Set();
process.on('exit', () => { for (const p of live) p.kill('SIGKILL'); });


// Spawns the app; lines of its standard output are collected; `exited` resolves with
// { code, signal, ms } (ms since spawn).
function spawnApp(env, args = [], spawnFn = spawn) {
  const t0 = Date.now();
  const proc = spawnFn(APP, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  live.add(proc);
  const app = { proc, lines: [], stderr: '' };
  proc.stdout.on('data', (d) => app.lines.push(...String(d).split('\n').filter(Boolean)));
  proc.stderr.on('data', (d) => { app.stderr += d; });
  app.exited = new Promise((resolve) => proc.on('exit', (code, signal) => {
    live.delete(proc);
    resolve({ code, signal, ms: Date.now() - t0 });
  }));
  app.stop = async (signal = 'SIGTERM') => {
    const t = Date.now();
    proc.kill(signal);
    const r = await app.exited;
    return { ...r, afterSignal: Date.now() - t };
  };
  return app;
}

// A test instance on a free offset, once it prints its listener link.
async function startApp(extra = {}, { files } = {}) {
  for (let i = 0; i < 6; i++) {
    const offset = randomOffset();
    const f = files || freshEnv();
    const app = spawnApp({ ...f.env, RUVOSTREAM_PORT_OFFSET: String(offset), ...extra });
    const link = await Promise.race([
      waitUntil(() => app.lines.find((l) => l.startsWith('listener-link ')), 20000, 'listener link').catch(() => null),
      app.exited.then(() => null),
    ]);
    if (link) {
      const url = new URL(link.slice('listener-link '.length));
      return Object.assign(app, { offset, files: f, origin: `http://127.0.0.1:${url.port}` });
    }
    await app.stop('SIGKILL');
    if (!files) rmSync(f.root, { recursive: true, force: true });
  }
  throw new Error('the app did not start on any offset');
}

// The app signed in from an account file, as the run command starts it.
function accountFile(files) {
  const path = join(files.root, 'account.json');
  writeFileSync(path, JSON.stringify({ token: 'local-test', email: 'studio@localhost' }));
  return path;
}

// Every file under dir, relative.
function filesUnder(dir, prefix = '') {
  let out = [];
  for (const e of readdirSync(dir, { withFileTypes: true })) {
    const rel = join(prefix, e.name);
    out.push(rel);
    if (e.isDirectory()) out = out.concat(filesUnder(join(dir, e.name), rel));
  }
  return out;
}

test('a test instance serves the page, plays the test tone to a listener and echoes its chat', { skip }, async () => {
  const files = freshEnv();
  // The main window open (the panel-snapshot switch opens it in a test instance): with it
  // closed and no listener yet, the idle rule would sign the producer out within seconds.
  const app = await startApp({
    RUVOSTREAM_FAKESOURCE: '1', RUVOSTREAM_CHATECHO: '1', RUVOSTREAM_ACCOUNT_FILE: accountFile(files),
    RUVOSTREAM_PANEL_SNAPSHOT: join(files.root, 'panel.png'),
  }, { files });
  const sink = `rvapp${process.pid}`;
  const mod = execFileSync('pactl', ['load-module', 'module-null-sink', `sink_name=${sink}`, 'rate=48000']).toString().trim();
  const { browser, close } = await launch({ audible: true, env: { PULSE_SINK: sink } });
  try {
    const res = await fetch(`${app.origin}/`);
    assert.equal(res.status, 200);
    assert.match(await res.text(), /<html/i);

    const page = await browser.newPage();
    await page.goto(`${app.origin}/`);
    await page.click('#orb');
    await waitUntil(async () => (await page.textContent('#pillT')) === 'Live', 10000, 'live');
    // The tone plays 4 s of every 6: the loudest second of 3 is in it.
    const played = await record(sink, 3);
    const best = loudestSecond(played);
    const p = power(best, 220), low = power(best, 220 / 1.06), high = power(best, 220 * 1.06);
    assert.ok(rms(best) > 0.02, `silent (rms ${rms(best)})`);
    assert.ok(p > 50 * low && p > 50 * high, `220 Hz ${p}, below ${low}, above ${high}`);

    // A second listener's chat comes back from the studio.
    const echo = await page.evaluate(async (origin) => {
      const ws = new WebSocket(`${origin.replace('http', 'ws')}/ws3?v=chatter`);
      return await new Promise((resolve, reject) => {
        setTimeout(() => reject(new Error('no echo')), 8000);
        ws.onmessage = (e) => {
          if (typeof e.data !== 'string') return;
          const m = JSON.parse(e.data);
          if (m.type === 'hello') ws.send(JSON.stringify({ type: 'chat', text: 'is the bass too loud?' }));
          if (m.type === 'chat' && m.from === 'studio') resolve(m.text);
        };
      });
    }, app.origin);
    assert.equal(echo, 'echo: is the bass too loud?');
  } finally {
    await close();
    execFileSync('pactl', ['unload-module', mod]);
    const r = await app.stop();
    assert.equal(r.code, 0, app.stderr);
    assert.ok(r.afterSignal < 2000, `SIGTERM took ${r.afterSignal} ms`);
    // Nothing of the app's own landed in the user's folders.
    const own = filesUnder(files.home).filter((p) => /ruvostream/i.test(p));
    assert.deepEqual(own, []);
    rmSync(files.root, { recursive: true, force: true });
  }
});

test('SIGTERM during launch ends the app with status 0 within 2 s', { skip }, async () => {
  const f = freshEnv();
  const app = spawnApp({ ...f.env, RUVOSTREAM_PORT_OFFSET: String(randomOffset()), RUVOSTREAM_FAKESOURCE: '1' });
  // The moment the handler is in place (SigCgt has SIGTERM), long before the launch is done
  // (the Qt set-up alone follows): looked at without yielding, so no time is lost.
  const end = Date.now() + 10000;
  let caught = false;
  while (!caught && Date.now() < end) {
    try {
      const m = readFileSync(`/proc/${app.proc.pid}/status`, 'utf8').match(/^SigCgt:\s*([0-9a-f]+)/m);
      caught = Boolean(m) && (BigInt(`0x${m[1]}`) & (1n << 14n)) !== 0n;
    } catch { /* not yet exec'd */ }
  }
  assert.ok(caught, 'the termination handler never appeared');
  const r = await app.stop();
  assert.equal(r.code, 0, app.stderr);
  assert.ok(r.afterSignal < 2000, `took ${r.afterSignal} ms`);
  rmSync(f.root, { recursive: true, force: true });
});

test('with its ingest port taken the app ends at once', { skip }, async () => {
  const offset = randomOffset();
  const blocker = createServer();
  await new Promise((resolve, reject) => {
    blocker.once('error', reject);
    blocker.listen(9419 + offset, '127.0.0.1', resolve);
  });
  const f = freshEnv();
  try {
    const app = spawnApp({ ...f.env, RUVOSTREAM_PORT_OFFSET: String(offset) });
    const r = await Promise.race([app.exited, new Promise((resolve) => setTimeout(() => resolve(null), 5000))]);
    assert.ok(r, 'still running 5 s after the start');
    assert.equal(r.code, 1);
    assert.match(app.stderr, /could not start/);
    assert.ok(!app.lines.some((l) => l.startsWith('listener-link ')));
  } finally {
    blocker.close();
    rmSync(f.root, { recursive: true, force: true });
  }
});

test('a second launch reopens the running app and ends with status 0', { skip }, async () => {
  const first = await startApp();
  try {
    const second = spawnApp({ ...first.files.env, RUVOSTREAM_PORT_OFFSET: String(first.offset) });
    const r = await Promise.race([second.exited, new Promise((resolve) => setTimeout(() => resolve(null), 5000))]);
    assert.ok(r, 'the second launch kept running');
    assert.equal(r.code, 0, second.stderr);
    assert.ok(!second.lines.some((l) => l.startsWith('listener-link ')), 'the second launch started a server');
    // The first one took the request and still serves.
    const log = join(first.files.tmp, `RuvoStream-test-${process.getuid()}-${first.offset}`, 'RuvoStream.log');
    await waitUntil(() => existsSync(log) && readFileSync(log, 'utf8').includes('app: reopened by a second launch'),
      5000, 'the reopen in the first app');
    assert.equal((await fetch(`${first.origin}/`)).status, 200);
  } finally {
    assert.equal((await first.stop()).code, 0);
    rmSync(first.files.root, { recursive: true, force: true });
  }
});

test('a normal instance writes its settings file with mode 0600', { skip: skip || netnsSkip() }, async () => {
  const ns = makeNetns();
  const f = freshEnv({ RUVOSTREAM_REF: 'org.example.player' });
  try {
    const app = spawnApp(f.env, ['--background'], ns.spawn.bind(ns));
    const settings = join(f.home, '.config', 'RuvoStream', 'settings.json');
    await waitUntil(() => existsSync(settings), 10000, 'the settings file');
    assert.equal(statSync(settings).mode & 0o777, 0o600);
    assert.equal(JSON.parse(readFileSync(settings, 'utf8')).RefApp, 'org.example.player');
    const r = await app.stop();
    assert.equal(r.code, 0, app.stderr);
  } finally {
    ns.drop();
    rmSync(f.root, { recursive: true, force: true });
  }
});
