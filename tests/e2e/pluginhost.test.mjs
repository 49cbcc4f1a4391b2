// The studio panel as the plug-in's editor (tools/pluginhost, rv-pluginhost), end to end on
// loopback: a signed-in test instance of the app is the server, the host's ingest client is
// the plug-in. A Chromium listener joins and the host's panel reads LIVE · 1; the Listeners
// tile and a row of its drawn menu mute that listener (the server's people list, as the
// plug-in's model receives it, shows it); chat typed into the panel reaches the listener as
// the studio's chat.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launch, waitUntil } from './lib/browser.mjs';
import { track } from './lib/appproc.mjs';

const REPO = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const BUILD = process.env.RV_BUILD || join(REPO, 'build');
const APP = join(BUILD, 'app', 'RuvoStream');
const HOST = join(BUILD, 'tools', 'pluginhost', 'rv-pluginhost');
const skip = !existsSync(APP) || !existsSync(HOST) ? 'app or plug-in host not built'
  : !process.env.PULSE_SERVER ? 'no PulseAudio daemon (PULSE_SERVER)' : false;

function spawnLines(cmd, args, env) {
  return track(spawn(cmd, args, { env, stdio: ['pipe', 'pipe', 'pipe'] }));
}

// One command to the host; its answer line.
async function ask(host, line, prefix) {
  const from = host.lines.length;
  host.proc.stdin.write(`${line}\n`);
  return waitUntil(() => host.lines.slice(from).find((l) => l.startsWith(prefix)), 5000, line);
}

test('the plug-in host panel shows the listener, mutes it and chats with it', { skip }, async () => {
  const root = mkdtempSync(join(tmpdir(), 'rvplug-'));
  const home = join(root, 'home');
  execFileSync('mkdir', ['-p', home, join(root, 'tmp')]);
  const account = join(root, 'account.json');
  writeFileSync(account, JSON.stringify({ token: 'local-test', email: 'studio@localhost' }));
  const base = Object.fromEntries(Object.entries(process.env)
    .filter(([k]) => !k.startsWith('RUVOSTREAM_') && !k.startsWith('XDG_')));
  let app, host, browser;
  try {
    for (let i = 0; i < 6 && !app; i++) {
      const offset = 40 * (5 + Math.floor(Math.random() * 546));
      const env = { ...base, HOME: home, TMPDIR: join(root, 'tmp'), QT_QPA_PLATFORM: 'offscreen',
        RUVOSTREAM_PORT_OFFSET: String(offset), RUVOSTREAM_FAKESOURCE: '1', RUVOSTREAM_ACCOUNT_FILE: account };
      const a = spawnLines(APP, [], env);
      const link = await Promise.race([
        waitUntil(() => a.lines.find((l) => l.startsWith('listener-link ')), 20000, 'listener link').catch(() => null),
        a.exited.then(() => null),
      ]);
      if (link) app = Object.assign(a, { env, origin: `http://127.0.0.1:${new URL(link.slice(14)).port}` });
      else a.proc.kill('SIGKILL');
    }
    assert.ok(app, 'the app did not start');
    host = spawnLines(HOST, [], app.env);
    await waitUntil(async () => (await ask(host, 'status', 'status ')).includes('connected 1'), 15000, 'plug-in connected');
    // The app's account state follows the connection: signed in, so no sign-in screen.
    await waitUntil(async () => (await ask(host, 'status', 'status ')).includes('locked 0'), 10000, 'signed in');

    ({ browser } = await launch());
    const page = await browser.newPage();
    await page.goto(`${app.origin}/`);
    await page.evaluate((origin) => {
      window.studioChat = [];
      const ws = new WebSocket(`${origin.replace('http', 'ws')}/ws3?v=Anna`);
      ws.onmessage = (e) => {
        if (typeof e.data !== 'string') return;
        const m = JSON.parse(e.data);
        if (m.type === 'chat' && m.from === 'studio') window.studioChat.push(m.text);
      };
      window.listenerSocket = ws;
    }, app.origin);
    // The page at / is a listener of its own beside Anna, so the pill reads 1 or 2 depending
    // on whether a status pass fell between the two connections.
    await waitUntil(async () => /pill LIVE {2}· {2}[12]\b/.test(await ask(host, 'status', 'status ')), 15000, 'LIVE · 1');

    // The Listeners tile, then the listener's row.
    await waitUntil(async () => (await ask(host, 'people', 'people')).includes(':0'), 10000, 'listener in the list');
    assert.equal(await ask(host, 'click people', 'ok'), 'ok');
    const menu = await ask(host, 'menu', 'menu');
    assert.match(menu, /^menu Mute a listener's mic\|/);
    const row = menu.split('|')[1];
    assert.equal(await ask(host, `row ${row}`, 'ok'), 'ok');
    await waitUntil(async () => /:1 /.test(await ask(host, 'people', 'people')), 10000, 'muted in the list');

    // Chat typed into the panel reaches the listener.
    await ask(host, 'click 100 487', 'ok');
    await ask(host, 'type is the bass too loud?', 'ok');
    await ask(host, 'key return', 'ok');
    await waitUntil(async () => (await page.evaluate(() => window.studioChat)).includes('is the bass too loud?'),
      10000, 'studio chat at the listener');
  } finally {
    if (browser) await browser.close();
    if (host) { host.proc.stdin.end(); host.proc.kill('SIGTERM'); await host.exited; }
    if (app) { app.proc.kill('SIGTERM'); await app.exited; }
    rmSync(root, { recursive: true, force: true });
  }
});
