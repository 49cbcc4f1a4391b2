// The online share through the app, black-box: a test instance signed in with a token that
// the accounts stand-in knows, the real `rvrelay serve -plain` on loopback, and the app's
// own `rvrelay agent` among its resources. Share on (the auto-share switch): the model's
// share link goes creating, then live with the account's link; the stand-in got the relay
// link + "/?k=" + a share token; Chromium opens that published link through the relay and
// hears the tone; quitting withdraws the link. The producer has the main window open (the
// panel-snapshot switch opens it in a test instance): with it closed and nobody listening
// yet, the idle rule would end the account session within seconds.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startAccounts } from '../../tools/accounts/accounts.mjs';
import { hearTone } from './lib/audio.mjs';
import { waitUntil } from './lib/browser.mjs';
import { track } from './lib/appproc.mjs';
import { dataDir, startRelay } from '../relay/relayrig.mjs';

const REPO = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const BUILD = process.env.RV_BUILD || join(REPO, 'build');
const APP = join(BUILD, 'app', 'RuvoStream');
const INGEST = join(BUILD, 'tools', 'ingest', 'rv-ingest');
const skip = !existsSync(APP) ? `app not built (${APP})`
  : !existsSync(join(BUILD, 'app', 'rvrelay')) ? 'no relay agent beside the app'
    : !process.env.PULSE_SERVER ? 'no PulseAudio daemon (PULSE_SERVER)' : false;

const TOKEN = 'e'.repeat(64);
const ACCOUNT_LINK = 'https://ruvostream.test/l/acct-5';
function spawnCollect(cmd, args, env) {
  return track(spawn(cmd, args, { env, stdio: ['pipe', 'pipe', 'pipe'] }));
}

test('share on: published through the relay, heard in a browser, withdrawn at quit', { skip }, async () => {
  const accounts = await startAccounts();
  accounts.addToken(TOKEN, { ref: 'acct-5', email: 'studio@localhost', link: ACCOUNT_LINK });
  const relay = await startRelay({ data: dataDir({ 'id.secret': 'share-test-secret' }), api: accounts.url });
  const root = mkdtempSync(join(tmpdir(), 'rvshare-'));
  execFileSync('mkdir', ['-p', join(root, 'home'), join(root, 'tmp')]);
  const accountFile = join(root, 'account.json');
  writeFileSync(accountFile, JSON.stringify({ token: TOKEN, email: 'studio@localhost', link: ACCOUNT_LINK }));
  const base = Object.fromEntries(Object.entries(process.env)
    .filter(([k]) => !k.startsWith('RUVOSTREAM_') && !k.startsWith('XDG_')));
  const sink = `rvshare${process.pid}`;
  const mod = execFileSync('pactl', ['load-module', 'module-null-sink', `sink_name=${sink}`, 'rate=48000']).toString().trim();
  let app;
  let ingest;
  try {
    let offset;
    for (let i = 0; i < 6 && !app; i++) {
      offset = 40 * (5 + Math.floor(Math.random() * 546));
      const a = spawnCollect(APP, [], {
        ...base, HOME: join(root, 'home'), TMPDIR: join(root, 'tmp'), QT_QPA_PLATFORM: 'offscreen',
        RUVOSTREAM_PORT_OFFSET: String(offset), RUVOSTREAM_FAKESOURCE: '1', RUVOSTREAM_ACCOUNT_FILE: accountFile,
        RUVOSTREAM_API: accounts.url, RUVOSTREAM_RELAY: relay.base, RUVOSTREAM_PANEL_SNAPSHOT: join(root, 'panel.png'),
      });
      const ok = await Promise.race([
        waitUntil(() => a.lines.find((l) => l.startsWith('listener-link ')), 20000, 'listener link').catch(() => null),
        a.exited.then(() => null),
      ]);
      if (ok) app = a;
      else a.proc.kill('SIGKILL');
    }
    assert.ok(app, 'the app did not start');

    // A reference-role ingest client watches the share state the app sends to plug-ins, and
    // asks for the share the way the panel does (setOnlineShare).
    ingest = spawnCollect(INGEST, ['--port', String(9419 + offset), '--role', '1'], base);
    await waitUntil(() => ingest.lines.some((l) => /^sharelink 0\b/.test(l)), 10000, 'share off at first');
    // The launch's account check runs first; a share is asked for once the account stands.
    await waitUntil(() => ingest.lines.some((l) => /^account 2\b/.test(l)), 10000, 'signed in');
    ingest.proc.stdin.write('send shareonline 1\n');
    // Creating: the app says so at once; the plug-in may see it only if it lasts past a
    // status pass (a fast relay goes live before the next one).
    await waitUntil(() => app.lines.some((l) => l === 'flash Creating link…'), 10000, 'share creating');
    const liveLine = await waitUntil(() => ingest.lines.find((l) => /^sharelink 2\b/.test(l)), 20000, 'share live');
    assert.equal(liveLine, `sharelink 2 ${ACCOUNT_LINK}`);

    const publish = accounts.calls.filter((c) => c.form.action === 'publish');
    assert.equal(publish.length, 1);
    assert.equal(publish[0].form.token, TOKEN);
    const url = publish[0].form.url;
    assert.match(url, new RegExp(`^${relay.base}/s/[0-9a-f]{16}/\\?k=[abcdefghjkmnpqrstuvwxyz23456789]{16}$`));

    // The listener opens the published link through the relay and hears the tone.
    // The tone stands well above its neighbours; under load a dropout or two smears a little.
    await hearTone(url, sink, 220);

    // Quit: the published link is withdrawn on the road it went out on.
    app.proc.kill('SIGTERM');
    const r = await app.exited;
    assert.equal(r.code, 0, app.stderr);
    const after = accounts.calls.filter((c) => c.form.action === 'publish');
    assert.equal(after.at(-1).form.url, '');
    assert.equal(after.at(-1).form.token, TOKEN);
  } finally {
    ingest?.proc.kill('SIGKILL');
    app?.proc.kill('SIGKILL');
    execFileSync('pactl', ['unload-module', mod]);
    await relay.stop();
    await accounts.close();
    rmSync(root, { recursive: true, force: true });
  }
});
