// The run command, black-box: `scripts/run` with a port offset and its standard input closed
// starts the accounts stand-in, the relay and the app, and prints the relay link; a Chromium
// listener opening that link hears the test tone through the relay; SIGTERM stops all of it,
// the app's relay agent included.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { hearTone } from './lib/audio.mjs';
import { waitUntil } from './lib/browser.mjs';
import { track } from './lib/appproc.mjs';

const REPO = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const BUILD = process.env.RV_BUILD || join(REPO, 'build');
const skip = !existsSync(join(BUILD, 'app', 'RuvoStream')) ? `app not built (${BUILD})`
  : !existsSync(join(BUILD, 'relay', 'rvrelay')) ? 'relay not built'
    : !process.env.PULSE_SERVER ? 'no PulseAudio daemon (PULSE_SERVER)' : false;


// A process's identity that survives the reuse of its id: id, start time and name.
function stat(pid) {
  try {
    const s = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const close = s.lastIndexOf(')');
    const fields = s.slice(close + 2).split(' ');
    return { pid, name: s.slice(s.indexOf('(') + 1, close), ppid: Number(fields[1]), start: fields[19] };
  } catch {
    return null;
  }
}

// Every living descendant of pid.
function descendants(pid) {
  const all = readdirSync('/proc').filter((d) => /^\d+$/.test(d)).map((d) => stat(Number(d))).filter(Boolean);
  const out = [];
  const walk = (p) => {
    for (const c of all.filter((s) => s.ppid === p)) {
      out.push(c);
      walk(c.pid);
    }
  };
  walk(pid);
  return out;
}

const gone = (p) => stat(p.pid)?.start !== p.start;

function startRun(offset) {
  const env = Object.fromEntries(Object.entries(process.env)
    .filter(([k]) => !k.startsWith('RUVOSTREAM_') && !k.startsWith('XDG_')));
  const proc = spawn(join(REPO, 'scripts', 'run'), [], {
    env: { ...env, RV_SKIP_DEPS: '1', RV_BUILD: BUILD, RUVOSTREAM_PORT_OFFSET: String(offset), QT_QPA_PLATFORM: 'offscreen' },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  proc.stdin.end(); // standard input closed from the start
  return track(proc);
}

test('scripts/run: the relay link it prints plays the tone; SIGTERM stops everything', { skip }, async () => {
  const sink = `rvrun${process.pid}`;
  const mod = execFileSync('pactl', ['load-module', 'module-null-sink', `sink_name=${sink}`, 'rate=48000']).toString().trim();
  let run;
  try {
    let offset, link;
    for (let i = 0; i < 4 && !link; i++) {
      offset = 40 * (5 + Math.floor(Math.random() * 546));
      run = startRun(offset);
      link = await Promise.race([
        waitUntil(() => run.lines.find((l) => l.startsWith('relay-link ')), 60000, 'relay link').catch(() => null),
        run.exited.then(() => null),
      ]);
      if (!link) {
        run.proc.kill('SIGTERM');
        await run.exited;
      }
    }
    assert.ok(link, `no relay link: ${run.stderr}`);
    const url = link.slice('relay-link '.length);
    // The relay and the app's listeners sit at their ports moved by the offset.
    assert.match(url, new RegExp(`^http://127\\.0\\.0\\.1:${9440 + offset}/s/[0-9a-f]{16}/\\?k=[abcdefghjkmnpqrstuvwxyz23456789]{16}$`));
    const local = await waitUntil(() => run.lines.find((l) => l.startsWith('local-link ')), 5000, 'local link');
    const localPort = Number(new URL(local.slice('local-link '.length)).port);
    assert.ok(localPort >= 9420 + offset && localPort <= 9439 + offset, local);

    // All three, and the app's relay agent.
    const family = descendants(run.proc.pid);
    const names = family.map((p) => p.name);
    for (const want of ['node', 'rvrelay', 'RuvoStream']) assert.ok(names.includes(want), names.join(' '));
    assert.equal(names.filter((n) => n === 'rvrelay').length, 2, names.join(' '));

    await hearTone(url, sink, 220);

    run.proc.kill('SIGTERM');
    const r = await run.exited;
    assert.equal(r.code, 143, run.stderr);
    // A child the app reaps a moment after its own end (the agent) may take that moment.
    await waitUntil(() => family.every(gone), 2000, 'every process gone').catch(() => {});
    assert.deepEqual(family.filter((q) => !gone(q)).map((q) => `${q.name} ${q.pid}`), []);
  } finally {
    if (run && run.proc.exitCode === null && run.proc.signalCode === null) {
      run.proc.kill('SIGTERM');
      await run.exited;
    }
    execFileSync('pactl', ['unload-module', mod]);
  }
});
