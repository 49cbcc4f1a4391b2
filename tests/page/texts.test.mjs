// The text table and the choice of language.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { ROWS, LANGS, pickLang, translate } from '../../app/page/src/texts.mjs';

test('116 rows, each translated into all four languages, none naming the Mac', () => {
  assert.equal(ROWS.length, 116);
  assert.equal(new Set(ROWS.map((r) => r[0])).size, 116);
  for (const r of ROWS) {
    assert.equal(r.length, 5, r[0]);
    for (const t of r) assert.ok(t && t.trim() === t, `${r[0]}: "${t}"`);
    assert.ok(!/\bMac\b/.test(r.join(' ')), r[0]);
  }
});

test('the language in force', () => {
  const cases = [
    ['de', 'fr', ['es-ES'], 'de'], // the query wins over storage
    ['xx', 'fr', ['es-ES'], 'fr'], // an unknown query code falls back to storage
    [null, 'fr', ['es-ES'], 'fr'],
    [null, 'pt', ['es-ES', 'de'], 'es'], // an unknown stored code falls back to the browser's
    [null, null, ['pt-BR', 'HI-in'], 'hi'],
    [null, null, ['pt-BR'], 'en'],
    [null, null, undefined, 'en'],
  ];
  for (const [q, s, b, want] of cases) assert.equal(pickLang(q, s, b), want, JSON.stringify([q, s, b]));
});

test('translation keeps surrounding white space and the two patterns', () => {
  assert.equal(translate('  Tap to listen \n', 'de'), '  Tippen zum Zuhören \n');
  assert.equal(translate('Tap to listen', 'en'), 'Tap to listen');
  assert.equal(translate('No such text', 'fr'), 'No such text');
  assert.equal(translate('· 3 listening', 'es'), '· 3 escuchando');
  assert.equal(translate('Auto · Med', 'de'), 'Auto · Mittel');
  assert.equal(translate('Auto · High', 'hi'), 'ऑटो · अधिक');
  for (const l of LANGS.slice(1)) assert.notEqual(translate('Language', l), 'Language');
});
