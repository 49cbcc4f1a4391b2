// A test meeting: while it is on, its code is the session password, so a listener with the
// meeting's link gets in and the studio's usual password is refused.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launch } from './lib/browser.mjs';
import { appSkip, startApp } from './lib/appproc.mjs';

const CODE = 'k7m2q9x4tz';
const USUAL = 'usual plum 4';

test('a test meeting admits its own link and refuses the usual password', { skip: appSkip }, async () => {
  // The panel switch reports the listener count, so the guest's admission is seen by the app.
  const png = join(tmpdir(), `ruvostream-meeting-${process.pid}.png`);
  const app = await startApp({ RUVOSTREAM_TESTMEETING: CODE, RUVOSTREAM_TESTPASSWORD: USUAL, RUVOSTREAM_PANEL_SNAPSHOT: png });
  const { browser, close } = await launch();
  try {
    // The meeting's link carries the code in its fragment.
    const guest = await (await browser.newContext()).newPage();
    await guest.goto(`${app.origin}/#mk=${CODE}`);
    await guest.click('#orb');
    await app.waitLine(/^panel-header .* listeners=1$/);
    assert.equal(await guest.isVisible('#pwForm'), false);

    const regular = await (await browser.newContext()).newPage();
    await regular.goto(`${app.origin}/`);
    await regular.waitForSelector('#pwForm', { state: 'visible', timeout: 10000 });
    await regular.fill('#pwIn', USUAL);
    await regular.click('#pwForm button[type=submit]');
    await regular.waitForSelector('#pwNote.wrong', { timeout: 10000 });
  } finally {
    await close();
    const r = await app.stop();
    assert.equal(r.code, 0, app.stderr);
    app.cleanup();
    rmSync(png, { force: true });
  }
});
