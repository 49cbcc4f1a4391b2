// The end of an account session nobody uses any more, black-box: a signed-in test instance
// with its window closed shares through the real relay at the plug-in's request; once the
// plug-in has left, the session ends: the share stops, its published link is withdrawn with
// the account's token, that token is logged out and the account file deleted, while the
// remembered e-mail stays.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startAccounts } from '../../tools/accounts/accounts.mjs';
import { appSkip, startApp, startIngest } from './lib/appproc.mjs';
import { waitUntil } from './lib/browser.mjs';
import { dataDir, startRelay } from '../relay/relayrig.mjs';

const TOKEN = 'f'.repeat(64);
const ACCOUNT_LINK = 'https://ruvostream.test/l/acct-6';

test('the plug-in leaves: the share stops, the link is withdrawn, the account signs out', { skip: appSkip }, async () => {
  const accounts = await startAccounts();
  accounts.addToken(TOKEN, { ref: 'acct-6', email: 'studio@localhost', link: ACCOUNT_LINK });
  const relay = await startRelay({ data: dataDir({ 'id.secret': 'session-test-secret' }), api: accounts.url });
  const root = mkdtempSync(join(tmpdir(), 'rvsession-'));
  const accountFile = join(root, 'account.json');
  const rememberFile = join(root, 'account-remember.json');
  writeFileSync(accountFile, JSON.stringify({ token: TOKEN, email: 'studio@localhost', link: ACCOUNT_LINK }));
  writeFileSync(rememberFile, JSON.stringify({ email: 'studio@localhost' }));
  let app;
  let plugin;
  try {
    app = await startApp({
      RUVOSTREAM_FAKESOURCE: '1', RUVOSTREAM_ACCOUNT_FILE: accountFile,
      RUVOSTREAM_API: accounts.url, RUVOSTREAM_RELAY: relay.base,
    });
    // The plug-in keeps the session while it is there, and asks for the share.
    plugin = startIngest(app);
    await plugin.waitLine(/^account 2\b/);
    plugin.send('send shareonline 1');
    assert.equal(await plugin.waitLine(/^sharelink 2\b/, 20000), `sharelink 2 ${ACCOUNT_LINK}`);
    const published = accounts.calls.filter((c) => c.form.action === 'publish');
    assert.equal(published.length, 1);
    assert.equal(published[0].form.token, TOKEN);
    assert.match(published[0].form.url, /\/\?k=[abcdefghjkmnpqrstuvwxyz23456789]{16}$/);
    assert.ok(existsSync(accountFile));

    await plugin.close();
    plugin = null;
    await waitUntil(() => accounts.calls.some((c) => c.form.action === 'logout'), 10000, 'logout');
    const logout = accounts.calls.find((c) => c.form.action === 'logout');
    assert.equal(logout.form.token, TOKEN);
    await app.waitLine(/^flash Sharing stopped$/);
    await waitUntil(() => accounts.calls.filter((c) => c.form.action === 'publish').length >= 2, 5000, 'withdrawal');
    const withdrawal = accounts.calls.filter((c) => c.form.action === 'publish')[1];
    assert.equal(withdrawal.form.url, '');
    assert.equal(withdrawal.form.token, TOKEN);
    assert.ok(!existsSync(accountFile), 'the account file stayed');
    assert.ok(existsSync(rememberFile), 'the remembered e-mail went');

    const r = await app.stop();
    assert.equal(r.code, 0, app.stderr);
  } finally {
    if (plugin) await plugin.close();
    if (app) {
      await app.stop('SIGKILL');
      app.cleanup();
    }
    await relay.stop();
    await accounts.close();
    rmSync(root, { recursive: true, force: true });
  }
});
