// A/B through the app itself: a test instance captures one mpv player as A and another as
// the reference B (each a program of its own name, both on the run's private session bus
// and sound server, with mpv's MPRIS script). A listener's "ab" switches to B: A's player
// pauses and B's plays; asking again never pauses B; B's player killed and started again is
// picked up by the reference watchdog.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launch, waitUntil } from '../e2e/lib/browser.mjs';

const REPO = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const APP = join(process.env.RV_BUILD || join(REPO, 'build'), 'app', 'RuvoStream');
const skip = !existsSync(APP) ? `app not built (${APP})`
  : !process.env.PULSE_SERVER || !process.env.DBUS_SESSION_BUS_ADDRESS ? 'no private sound server or session bus'
  : !existsSync('/etc/mpv/scripts/mpris.so') ? 'mpv-mpris not installed' : false;

const live = new Set();
process.on('exit', () => { for (const p of live) p.kill('SIGKILL'); });

function writeTone(path) {
  const rate = 48000, frames = rate / 2, data = Buffer.alloc(44 + frames * 2);
  data.write('RIFF', 0); data.writeUInt32LE(36 + frames * 2, 4); data.write('WAVEfmt ', 8);
  data.writeUInt32LE(16, 16); data.writeUInt16LE(1, 20); data.writeUInt16LE(1, 22);
  data.writeUInt32LE(rate, 24); data.writeUInt32LE(rate * 2, 28); data.writeUInt16LE(2, 32);
  data.writeUInt16LE(16, 34); data.write('data', 36); data.writeUInt32LE(frames * 2, 40);
  for (let i = 0; i < frames; i++) data.writeInt16LE(Math.round(8000 * Math.sin(2 * Math.PI * 440 * i / rate)), 44 + 2 * i);
  writeFileSync(path, data);
}

function startPlayer(program, tone) {
  const p = spawn(program, ['--no-video', '--ao=pulse', '--loop', '--no-terminal', '--really-quiet', tone], { stdio: 'ignore' });
  live.add(p);
  p.on('exit', () => live.delete(p));
  return p;
}

function bus(...args) {
  return execFileSync('dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus', ...args],
    { timeout: 3000 }).toString();
}

// The PlaybackStatus of the player whose bus connection belongs to `pid` ("" when none).
function status(pid) {
  const names = [...bus('org.freedesktop.DBus.ListNames').matchAll(/"(org\.mpris\.MediaPlayer2\.[^"]+)"/g)].map((m) => m[1]);
  for (const name of names) {
    let owner;
    try { owner = Number(/uint32 (\d+)/.exec(bus('org.freedesktop.DBus.GetConnectionUnixProcessID', `string:${name}`))[1]); } catch { continue; }
    if (owner !== pid) continue;
    try {
      return execFileSync('playerctl', ['-p', name.slice('org.mpris.MediaPlayer2.'.length), 'status'], { timeout: 3000 }).toString().trim();
    } catch { return ''; }
  }
  return '';
}

function findFile(dir, name) {
  for (const e of readdirSync(dir, { withFileTypes: true })) {
    const p = join(dir, e.name);
    if (e.isDirectory()) { const f = findFile(p, name); if (f) return f; } else if (e.name === name) return p;
  }
  return null;
}

test('a listener switches to B: the players follow, and a restarted B player comes back', { skip, timeout: 120000 }, async () => {
  const root = mkdtempSync(join(tmpdir(), 'rvab-'));
  const home = join(root, 'home'), tmp = join(root, 'tmp');
  execFileSync('mkdir', ['-p', home, tmp]);
  const tone = join(root, 'tone.wav');
  writeTone(tone);
  for (const n of ['rvplayera', 'rvplayerb']) copyFileSync('/usr/bin/mpv', join(root, n));
  execFileSync('chmod', ['755', join(root, 'rvplayera'), join(root, 'rvplayerb')]);
  const a = startPlayer(join(root, 'rvplayera'), tone);
  let b = startPlayer(join(root, 'rvplayerb'), tone);
  const account = join(root, 'account.json');
  writeFileSync(account, JSON.stringify({ token: 'local-test', email: 'studio@localhost' }));
  // Both players sound before the app starts, so it finds the A app at launch.
  await waitUntil(() => status(a.pid) === 'Playing' && status(b.pid) === 'Playing', 15000, 'players on the bus');
  await waitUntil(() => {
    const inputs = execFileSync('pactl', ['list', 'sink-inputs']).toString();
    return inputs.includes('application.process.binary = "rvplayera"') && inputs.includes('application.process.binary = "rvplayerb"');
  }, 10000, 'players on the sound server');
  const env = Object.fromEntries(Object.entries(process.env).filter(([k]) => !k.startsWith('RUVOSTREAM_') && !k.startsWith('XDG_')));
  const offset = 40 * (5 + Math.floor(Math.random() * 546));
  const app = spawn(APP, [], {
    env: { ...env, HOME: home, TMPDIR: tmp, QT_QPA_PLATFORM: 'offscreen', RUVOSTREAM_PORT_OFFSET: String(offset),
      RUVOSTREAM_ACCOUNT_FILE: account, RUVOSTREAM_SOURCE_APP: 'app:rvplayera', RUVOSTREAM_REF: 'app:rvplayerb' },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  live.add(app);
  const lines = [];
  app.stdout.on('data', (d) => lines.push(...String(d).split('\n').filter(Boolean)));
  const exited = new Promise((resolve) => app.on('exit', (code) => { live.delete(app); resolve(code); }));
  const logText = () => { const f = findFile(tmp, 'RuvoStream.log'); return f ? readFileSync(f, 'utf8') : ''; };
  const { browser, close } = await launch();
  try {
    const link = await waitUntil(() => lines.find((l) => l.startsWith('listener-link ')), 20000, 'listener link');
    const origin = `http://127.0.0.1:${new URL(link.slice('listener-link '.length)).port}`;
    const page = await browser.newPage();
    await page.goto(`${origin}/`);
    // A listener connection of its own: waits for B to be ready, then asks for B.
    await page.evaluate((o) => new Promise((resolve, reject) => {
      const ws = new WebSocket(`${o.replace('http', 'ws')}/ws3?v=abtest`);
      ws.binaryType = 'arraybuffer';
      window.abWs = ws;
      window.abLast = null;
      window.markAt = null;
      setTimeout(() => reject(new Error('B never became ready')), 20000);
      const seen = (m) => {
        const ab = m.type === 'hello' ? m.ab : m.type === 'ab' ? m : null;
        if (!ab) return;
        window.abLast = ab;
        if (ab.ready) resolve();
      };
      ws.onmessage = (e) => {
        if (typeof e.data === 'string') return seen(JSON.parse(e.data));
        // A sound block: its flags at byte 4; 0x800 marks the first block after a switch.
        if (e.data.byteLength >= 16 && (new DataView(e.data).getUint32(4, true) & 0x800) && window.askedAt && !window.markAt) {
          window.markAt = performance.now();
        }
      };
    }), origin);
    await page.evaluate(() => { window.askedAt = performance.now(); window.abWs.send(JSON.stringify({ type: 'ab', b: true })); });
    await waitUntil(() => status(a.pid) === 'Paused' && status(b.pid) === 'Playing', 10000, 'A paused, B playing')
      .catch((e) => { throw new Error(`${e.message}: A ${status(a.pid)}, B ${status(b.pid)}\n${logText()}`); });
    await waitUntil(() => page.evaluate(() => window.abLast && window.abLast.b), 10000, 'listeners on B');
    // B's first sound, marked as the switch, reaches the listener within 2 s of the request.
    const took = await waitUntil(() => page.evaluate(() => window.markAt && window.markAt - window.askedAt), 5000, 'the switch mark');
    console.log('switch mark after', Math.round(took), 'ms');
    assert.ok(took < 2000, `the switch mark came ${took} ms after the request`);
    // Asking for B again never pauses B. A request that changes nothing leaves nothing to
    // wait on: each is given a window of ten of the app's 20 ms A/B steps.
    for (let i = 0; i < 5; i++) {
      await page.evaluate(() => window.abWs.send(JSON.stringify({ type: 'ab', b: true })));
      await new Promise((r) => setTimeout(r, 200));
      assert.equal(status(b.pid), 'Playing');
    }
    // B's player is killed, then started again: the reference watchdog logs both.
    b.kill('SIGTERM');
    await waitUntil(() => logText().includes('reference: the app closed; waiting for it'), 10000, 'reference closed line');
    b = startPlayer(join(root, 'rvplayerb'), tone);
    const closedAt = logText().indexOf('reference: the app closed; waiting for it');
    await waitUntil(() => /reference: .+ connected \(starting\)/.test(logText().slice(closedAt)), 10000, 'reference connected line');
    await waitUntil(() => page.evaluate(() => window.abLast && window.abLast.ready), 10000, 'B ready again');
    // A stable run logs no further restart: a window past the watchdog's restart back-off.
    const before = (logText().match(/reference: /g) || []).length;
    await new Promise((r) => setTimeout(r, 4500));
    assert.equal((logText().match(/reference: /g) || []).length, before, logText());
  } finally {
    await close();
    app.kill('SIGTERM');
    assert.equal(await exited, 0);
    for (const p of [a, b]) p.kill('SIGTERM');
    rmSync(root, { recursive: true, force: true });
  }
});

// The sink that the player program `binary` plays into, by name.
function sinkOf(binary) {
  const sinks = new Map(execFileSync('pactl', ['list', 'short', 'sinks']).toString().trim().split('\n')
    .map((l) => l.split('\t')).map(([index, name]) => [index, name]));
  for (const block of execFileSync('pactl', ['list', 'sink-inputs']).toString().split(/\n(?=Sink Input #)/)) {
    if (!block.includes(`application.process.binary = "${binary}"`)) continue;
    const m = /\n\s*Sink: (\d+)/.exec(block);
    return m ? sinks.get(m[1]) : null;
  }
  return null;
}

test('a run that crashed while capturing the reference leaves nothing behind after the next launch', { skip, timeout: 60000 }, async () => {
  const root = mkdtempSync(join(tmpdir(), 'rvab-'));
  const home = join(root, 'home'), tmp = join(root, 'tmp');
  execFileSync('mkdir', ['-p', home, tmp]);
  const tone = join(root, 'tone.wav');
  writeTone(tone);
  copyFileSync('/usr/bin/mpv', join(root, 'rvplayerc'));
  execFileSync('chmod', ['755', join(root, 'rvplayerc')]);
  const player = startPlayer(join(root, 'rvplayerc'), tone);
  const env = Object.fromEntries(Object.entries(process.env).filter(([k]) => !k.startsWith('RUVOSTREAM_') && !k.startsWith('XDG_')));
  const run = (extra) => {
    const p = spawn(APP, [], {
      env: { ...env, HOME: home, TMPDIR: tmp, QT_QPA_PLATFORM: 'offscreen',
        RUVOSTREAM_PORT_OFFSET: String(40 * (5 + Math.floor(Math.random() * 546))), ...extra },
      stdio: 'ignore',
    });
    live.add(p);
    p.exited = new Promise((resolve) => p.on('exit', (code) => { live.delete(p); resolve(code); }));
    return p;
  };
  try {
    const before = execFileSync('pactl', ['get-default-sink']).toString().trim();
    await waitUntil(() => sinkOf('rvplayerc') === before, 10000, 'the player on the sound server');
    const crashed = run({ RUVOSTREAM_REF: 'app:rvplayerc' });
    const ours = `ruvostream_app_${crashed.pid}_`;
    await waitUntil(() => (sinkOf('rvplayerc') || '').startsWith(ours), 15000, 'the player captured');
    crashed.kill('SIGKILL');
    await crashed.exited;
    assert.ok(execFileSync('pactl', ['list', 'short', 'modules']).toString().includes(ours), 'the crash left its capture');
    const next = run({});
    await waitUntil(() => !execFileSync('pactl', ['list', 'short', 'modules']).toString().includes(ours), 15000, 'leftovers removed');
    assert.equal(sinkOf('rvplayerc'), before);
    next.kill('SIGTERM');
    assert.equal(await next.exited, 0);
  } finally {
    player.kill('SIGTERM');
    rmSync(root, { recursive: true, force: true });
  }
});
