// The build's joining of the page's modules into one document.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import vm from 'node:vm';
import { mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { joinPage, bundle } from '../../app/page/join.mjs';

function scripts(html) {
  return [...html.matchAll(/<script>([\s\S]*?)<\/script>/g)].map((m) => m[1]);
}

test('one document with a head script and a main script, both valid, the same every time', () => {
  const a = joinPage();
  assert.equal(a, joinPage());
  const s = scripts(a);
  assert.equal(s.length, 2);
  for (const code of s) {
    new vm.Script(code);
    assert.doesNotMatch(code, /^\s*(import|export)\s/m);
  }
  assert.match(a, /<meta name="referrer" content="no-referrer">/);
  assert.ok(a.indexOf('lang.mjs') < a.indexOf('<body>'), 'the language script runs in the head');
  assert.doesNotMatch(a, /<!--rv:/);
});

test('modules keep their own scope and see what they import, renamed or not', () => {
  const dir = mkdtempSync(join(tmpdir(), 'rvjoin-'));
  try {
    writeFileSync(join(dir, 'a.mjs'), "const hidden = 1;\nexport const A = 2;\nexport function twice(x) { return x * A; }\n");
    writeFileSync(join(dir, 'b.mjs'), "import { A, twice as t } from './a.mjs';\nconst hidden = 3;\nexport class B { v() { return t(hidden) + A; } }\n");
    writeFileSync(join(dir, 'main.mjs'), "import { B } from './b.mjs';\nimport { A } from './a.mjs';\nglobalThis.out = new B().v() + A;\n");
    const ctx = {};
    vm.createContext(ctx);
    vm.runInContext(bundle(join(dir, 'main.mjs')), ctx);
    assert.equal(ctx.out, 10);
    writeFileSync(join(dir, 'c.mjs'), "import { D } from './d.mjs';\nexport const C = 1;\n");
    writeFileSync(join(dir, 'd.mjs'), "import { C } from './c.mjs';\nexport const D = 1;\n");
    assert.throws(() => bundle(join(dir, 'c.mjs')), /cycle/);
    writeFileSync(join(dir, 'e.mjs'), "export let E = 1;\n");
    assert.throws(() => bundle(join(dir, 'e.mjs')), /let/);
  } finally {
    rmSync(dir, { recursive: true });
  }
});
