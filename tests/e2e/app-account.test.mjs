// The app's account against the accounts service stand-in on loopback: the plug-in's stand-in
// signs in through the ingest connection and reads the account state back; a wrong password
// shows the service's own error; a token the service revoked is noticed when a plug-in
// connects, and the producer is asked to sign in again.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startAccounts } from '../../tools/accounts/accounts.mjs';
import { appSkip, startApp, startIngest } from './lib/appproc.mjs';

const EMAIL = 'ana@studio.test';
const PASSWORD = 'right horse 9';
// The ingest client's text message: e-mail, a line break, the password (spaces escaped).
const signIn = (email, password) => `text signin ${email}\\n${password.replace(/ /g, '\\s')}`;

test('signing in through the plug-in, a wrong password, and a revoked token', { skip: appSkip }, async () => {
  const acc = await startAccounts();
  acc.addUser(EMAIL, PASSWORD);
  const app = await startApp({ RUVOSTREAM_API: acc.url });
  let ingest;
  try {
    ingest = startIngest(app);
    await ingest.waitLine(/^account 0 /);

    let from = ingest.lines.length;
    ingest.send(signIn(EMAIL, 'wrong horse'));
    await ingest.waitLine(/^account 0 .*Wrong email or password\./, 10000, from);

    from = ingest.lines.length;
    ingest.send(signIn(EMAIL, PASSWORD));
    const signed = await ingest.waitLine(/^account 2 /, 10000, from);
    assert.match(signed, new RegExp(`^account 2 saved=\\d ${EMAIL.replace('.', '\\.')}`));
    const logins = acc.calls.filter((c) => c.form.action === 'login');
    assert.equal(logins.length, 2, JSON.stringify(acc.calls));
    await ingest.close();

    // The service forgets the token; the next plug-in connection has the app check it.
    acc.revoke('all');
    ingest = startIngest(app);
    const out = await ingest.waitLine(/Please sign in again\./, 10000);
    assert.match(out, /^account 0 /);
  } finally {
    await ingest?.close();
    const r = await app.stop();
    assert.equal(r.code, 0, app.stderr);
    await acc.close();
    app.cleanup();
  }
});
