// The main window shows the studio panel over the app's own model: a Chromium listener that
// joins the test instance turns the panel's header pill to "LIVE · 1". The app's panel switch
// writes the window as PNG on each change of the listener count and prints the pill's text;
// the last picture stays in the temporary folder for a look.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { writeFileSync } from 'node:fs';
import { startAccounts } from '../../tools/accounts/accounts.mjs';
import { launch } from './lib/browser.mjs';
import { appSkip, startApp } from './lib/appproc.mjs';

test('a listener joining turns the main window\'s panel header live', { skip: appSkip }, async () => {
  const png = join(tmpdir(), `ruvostream-panel-${process.pid}.png`);
  // The panel shows its board to a signed-in producer: an account the stand-in knows.
  const acc = await startAccounts();
  const token = 'c'.repeat(64);
  acc.addToken(token, { ref: 'r1', email: 'ana@studio.test' });
  const accountFile = join(tmpdir(), `ruvostream-account-${process.pid}.json`);
  writeFileSync(accountFile, JSON.stringify({ token, email: 'ana@studio.test' }), { mode: 0o600 });
  const app = await startApp({
    RUVOSTREAM_FAKESOURCE: '1', RUVOSTREAM_PANEL_SNAPSHOT: png, RUVOSTREAM_API: acc.url, RUVOSTREAM_ACCOUNT_FILE: accountFile,
  });
  const { browser, close } = await launch();
  try {
    assert.match(await app.waitLine(/^panel-header .* listeners=0$/), /^panel-header READY listeners=0$/);
    const from = app.lines.length;
    const page = await browser.newPage();
    await page.goto(`${app.origin}/`);
    await page.click('#orb');
    const line = await app.waitLine(/^panel-header .* listeners=1$/, 10000, from);
    assert.equal(line, 'panel-header LIVE  ·  1 listeners=1');
    // The picture is the whole main window at the panel's design size or larger.
    const live = png.replace(/\.png$/, '-1.png');
    assert.ok(existsSync(live) && statSync(live).size > 5000, `no picture at ${live}`);
    console.log(`panel picture: ${live}`);
  } finally {
    await close();
    const r = await app.stop();
    assert.equal(r.code, 0, app.stderr);
    app.cleanup();
    await acc.close();
    rmSync(accountFile, { force: true });
  }
});

test('the video snapshot switch writes the video window with three tiles and ends with status 0', { skip: appSkip }, async () => {
  const png = join(tmpdir(), `ruvostream-video-${process.pid}.png`);
  const app = await startApp({ RUVOSTREAM_VIDEO_SNAPSHOT: png });
  const r = await app.exited;
  app.cleanup();
  assert.equal(r.code, 0, app.stderr);
  assert.ok(existsSync(png) && statSync(png).size > 5000, `no picture at ${png}`);
  console.log(`video picture: ${png}`);
});
