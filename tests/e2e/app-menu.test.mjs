// The status menu worked as a producer works it, black-box: the app runs as a test instance
// on the offscreen platform, where no tray exists, so the main window carries the menu on a
// button. The menu switch (RUVOSTREAM_TESTMENU) clicks that button, reads the opened menu's
// rows and clicks one; it reads and answers the prompt on screen the same way. The sound comes
// from the run's own PulseAudio daemon; a Chromium listener plays the page into a null sink of
// its own, which parec records.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { copyFileSync, existsSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { assertTone, record } from './lib/audio.mjs';
import { launch, waitUntil } from './lib/browser.mjs';
import { APP, freshEnv, track } from './lib/appproc.mjs';

const skip = !existsSync(APP) ? `app not built (${APP})`
  : !process.env.PULSE_SERVER ? 'no PulseAudio daemon (PULSE_SERVER)' : false;
const mpvSkip = skip || (!existsSync('/usr/bin/mpv') ? 'mpv not installed' : false);

const live = new Set();
process.on('exit', () => { for (const p of live) p.kill('SIGKILL'); });

// A test instance whose standard input takes the menu switch's commands. ask(command, end)
// sends one command and returns the lines of its answer, up to the one matching `end`.
async function startMenuApp(extra = {}) {
  for (let i = 0; i < 6; i++) {
    const offset = 40 * (5 + Math.floor(Math.random() * 546));
    const files = freshEnv();
    // Signed in from an account file, as the run command starts it: a studio that is not
    // signed in sends its listeners no sound and no pictures.
    const account = join(files.root, 'account.json');
    writeFileSync(account, JSON.stringify({ token: 'local-test', email: 'studio@localhost' }));
    const proc = spawn(APP, [], {
      env: { ...files.env, RUVOSTREAM_PORT_OFFSET: String(offset), RUVOSTREAM_TESTMENU: '1', RUVOSTREAM_ACCOUNT_FILE: account, ...extra },
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    const app = Object.assign(track(proc), { files });
    app.stop = async () => { proc.kill('SIGTERM'); const r = await app.exited; rmSync(files.root, { recursive: true, force: true }); return r; };
    app.ask = async (command, end) => {
      const from = app.lines.length;
      proc.stdin.write(`${command}\n`);
      const at = await waitUntil(() => {
        const i = app.lines.slice(from).findIndex((l) => end.test(l));
        return i < 0 ? null : from + i + 1;
      }, 10000, `the answer to "${command}" (last: ${app.lines.slice(-3).join(' | ')})`);
      return app.lines.slice(from, at);
    };
    // The menu's rows as printed: "[x] " marks a ticked row, "(off) " a disabled one.
    app.menu = async () => (await app.ask('menu', /^menu-(end|none)$/))
      .filter((l) => l.startsWith('menu-row ')).map((l) => l.slice('menu-row '.length));
    // Opens the menu until a row matching re shows (the sound catalog refreshes every 2 s).
    app.rowLike = (re) => waitUntil(async () => (await app.menu()).find((r) => re.test(r)), 15000, `a menu row like ${re}`);
    app.choose = async (path) => {
      const answer = await app.ask(`choose ${path}`, /^menu-(chose|missing) /);
      assert.equal(answer.at(-1), `menu-chose ${path}`);
    };
    const link = await Promise.race([
      waitUntil(() => app.lines.find((l) => l.startsWith('listener-link ')), 20000, 'listener link').catch(() => null),
      app.exited.then(() => null),
    ]);
    if (link) return Object.assign(app, { origin: `http://127.0.0.1:${new URL(link.slice(14)).port}` });
    proc.kill('SIGKILL');
    await app.exited;
    rmSync(files.root, { recursive: true, force: true });
  }
  throw new Error('the app did not start on any offset');
}

function nullSink(name, description) {
  return execFileSync('pactl', ['load-module', 'module-null-sink', `sink_name=${name}`, 'rate=48000',
    `sink_properties=device.description=${description}`]).toString().trim();
}

function toneWav(hz) {
  const wav = join(tmpdir(), `rvmenu${process.pid}-${hz}.wav`);
  execFileSync('sox', ['-q', '-n', '-r', '48000', '-c', '2', wav, 'synth', '60', 'sine', String(hz), 'vol', '0.5']);
  return wav;
}

// A listener that taps to listen; returns the page and a way to record what it plays.
async function listener(app, sink, { live = true } = {}) {
  const { browser, close } = await launch({ audible: true, env: { PULSE_SINK: sink } });
  try {
    const page = await browser.newPage();
    await page.goto(`${app.origin}/`);
    await page.click('#orb');
    if (!live) return { page, close };
    let pill;
    await waitUntil(async () => (pill = await page.textContent('#pillT')) === 'Live', 10000, 'live')
      .catch((e) => { throw new Error(`${e.message} (the pill reads ${pill})`); });
    return { page, close };
  } catch (e) {
    // The caller never gets the browser to close: a live one would keep this file running.
    await close();
    throw e;
  }
}

test('without a tray the window carries the status menu, and the menu streams a virtual device to a listener', { skip }, async () => {
  const id = `rvmenu${process.pid}`;
  const toneSink = nullSink(id, `RvMenuTone${process.pid}`);
  const earSink = nullSink(`${id}ear`, `RvMenuEar${process.pid}`);
  const wav = toneWav(440);
  let app, player, ear;
  try {
    app = await startMenuApp();
    const rows = await app.menu();
    // The window's button opens the whole status menu, rows in their order.
    assert.deepEqual(rows.slice(0, 2), ['Open RuvoStream', '(off) Waiting for the RuvoStream plugin']);
    assert.ok(rows.includes('[x] Settings > Stream From: Plugin > The RuvoStream plugin (Logic, Ableton and other DAWs)'), rows.join('\n'));
    assert.ok(rows.includes('Quit RuvoStream'));

    // The null sink's monitor is offered among the devices; the producer picks it.
    const device = await app.rowLike(new RegExp(`^Settings > Stream From: Plugin > Monitor of RvMenuTone${process.pid}$`));
    await app.choose(device);
    const after = await app.rowLike(new RegExp(`^\\[x\\] Settings > Stream From: Monitor of RvMenuTone${process.pid} > `));
    assert.equal(after, `[x] Settings > Stream From: Monitor of RvMenuTone${process.pid} > Monitor of RvMenuTone${process.pid}`);

    // A tone played into the device reaches the listener.
    player = spawn('paplay', [`--device=${id}`, wav]);
    ear = await listener(app, `${id}ear`);
    assertTone(await record(`${id}ear`, 3), 440, { margin: 50, what: 'the device' });
  } finally {
    if (ear) await ear.close();
    if (player) player.kill('SIGTERM');
    if (app) assert.equal((await app.stop()).code, 0, app.stderr);
    execFileSync('pactl', ['unload-module', toneSink]);
    execFileSync('pactl', ['unload-module', earSink]);
    rmSync(wav, { force: true });
  }
});

test('choosing a player app from the status menu captures what it plays', { skip: mpvSkip }, async () => {
  // mpv under a name of this test's own, so no other test's capture takes it, and named
  // for the menu by its client name.
  const id = `rvmenu${process.pid}`;
  const name = `RvMenuPlayer${process.pid}`;
  const mpv = join(tmpdir(), `rvmenumpv${process.pid}`);
  copyFileSync('/usr/bin/mpv', mpv);
  execFileSync('chmod', ['+x', mpv]);
  const playSink = nullSink(`${id}play`, `RvMenuPlay${process.pid}`);
  const earSink = nullSink(`${id}ear`, `RvMenuEar${process.pid}`);
  const wav = toneWav(660);
  const player = spawn(mpv, ['--no-config', '--no-video', '--ao=pulse', `--audio-device=pulse/${id}play`,
    `--audio-client-name=${name}`, '--loop-file=inf', '--really-quiet', wav], { stdio: 'ignore' });
  live.add(player);
  let app, ear;
  try {
    app = await startMenuApp();
    const row = await app.rowLike(new RegExp(`^Settings > Stream From: Plugin > ${name}  ·  playing$`));
    await app.choose(row);
    await app.rowLike(new RegExp(`^\\[x\\] Settings > Stream From: ${name} > ${name}  ·  playing$`));
    ear = await listener(app, `${id}ear`);
    assertTone(await record(`${id}ear`, 3), 660, { margin: 50, what: 'the player' });
    // The capture the producer started runs on: the watchdog never captured the player again.
    const log = execFileSync('find', [app.files.root, '-name', 'RuvoStream.log', '-exec', 'cat', '{}', '+']).toString();
    assert.doesNotMatch(log, /source: .*reconnect/);
  } finally {
    if (ear) await ear.close();
    if (app) assert.equal((await app.stop()).code, 0, app.stderr);
    player.kill('SIGTERM');
    execFileSync('pactl', ['unload-module', playSink]);
    execFileSync('pactl', ['unload-module', earSink]);
    rmSync(mpv, { force: true });
    rmSync(wav, { force: true });
  }
});

test('a camera that cannot be opened brings up the prompt in the language table\'s words', { skip }, async () => {
  // German by the system's language; the camera refuses, as one in use or not permitted.
  const id = `rvmenu${process.pid}`;
  const earSink = nullSink(`${id}ear`, `RvMenuEar${process.pid}`);
  let app, ear;
  try {
    app = await startMenuApp({ LANGUAGE: 'de', RUVOSTREAM_TESTCAMERA: 'refused' });
    await app.choose('Meine Kamera: aus (zum Einschalten klicken)');
    assert.ok((await app.menu()).includes('[x] Meine Kamera: an'));
    // A listener watching makes the camera try to start.
    ear = await listener(app, `${id}ear`, { live: false });
    const prompt = await waitUntil(async () => {
      const lines = await app.ask('prompt', /^prompt-(end|none)$/);
      return lines.at(-1) === 'prompt-end' ? lines : null;
    }, 15000, 'the camera prompt');
    assert.deepEqual(prompt, [
      'prompt-title Die Kamera lässt sich nicht öffnen',
      'prompt-text Ein Zuhörer schaut auf deine Kamera, aber RuvoStream kann sie nicht öffnen: Es ist keine Kamera angeschlossen, eine andere App nutzt sie, oder dein Benutzer darf nicht auf das Kameragerät zugreifen.',
      'prompt-text ',
      'prompt-text 1. Schließe die Kamera an und beende andere Apps, die sie nutzen.',
      'prompt-text 2. Sorge dafür, dass dein Benutzer das Kameragerät (/dev/video0) öffnen darf; auf den meisten Systemen heißt das: Mitglied der Gruppe video sein. Melde dich nach dem Beitritt zur Gruppe ab und wieder an.',
      'prompt-text 3. Komm hierher zurück und klicke auf „Neu starten“.',
      'prompt-button Neu starten',
      'prompt-button Nicht jetzt',
      'prompt-end',
    ]);
    assert.deepEqual(await app.ask('answer Nicht jetzt', /^prompt-(answered .*|none)$/), ['prompt-answered Nicht jetzt']);
    assert.deepEqual(await app.ask('prompt', /^prompt-(end|none)$/), ['prompt-none']);
  } finally {
    if (ear) await ear.close();
    if (app) assert.equal((await app.stop()).code, 0, app.stderr);
    execFileSync('pactl', ['unload-module', earSink]);
  }
});
