// The browser rig itself: Debian's chromium starts headless and runs a page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { launch } from './lib/browser.mjs';

test('chromium starts headless and evaluates a page', async () => {
  const { browser, close } = await launch();
  try {
    const page = await browser.newPage();
    await page.setContent('<p id="x">ready</p>');
    assert.equal(await page.textContent('#x'), 'ready');
  } finally {
    await close();
  }
});
