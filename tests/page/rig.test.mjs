// Page modules are tested under node here; this checks the runner finds the folder.
import { test } from 'node:test';
import assert from 'node:assert/strict';

test('node runs the page test folder', () => {
  assert.equal(typeof structuredClone, 'function');
});
