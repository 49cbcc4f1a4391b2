// Addressing and the session password hash.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { basePath, makeVQ0, pkKey, meetingCode, initialPk, connQuery, viewerId } from '../../app/page/src/address.mjs';
import { passwordHash, sha256hex } from '../../app/page/src/sha256.mjs';

test('the page\'s own SHA-256 matches a reference at block edges and in UTF-8', () => {
  for (const s of ['', 'abc', 'a'.repeat(55), 'a'.repeat(56), 'a'.repeat(64), 'a'.repeat(119), 'Grüße 🎚️'.repeat(20)]) {
    assert.equal(sha256hex(s), createHash('sha256').update(s, 'utf8').digest('hex'), s.slice(0, 10));
  }
  assert.equal(passwordHash('secret'), createHash('sha256').update('quillfence:secret').digest('hex'));
});

test('base path, viewer query and storage key', () => {
  assert.equal(basePath('/'), '');
  assert.equal(basePath('/index.html'), '');
  assert.equal(basePath('/s/ab12/'), '/s/ab12');
  assert.equal(basePath('/s/ab12/index.html'), '/s/ab12');
  assert.equal(makeVQ0('', 'v1'), '?&v=v1');
  assert.equal(makeVQ0('?k=abc&lang=de', 'v1'), '?k=abc&lang=de&v=v1');
  assert.equal(pkKey('studio.example:9420', '/s/x'), 'ruvostream.pk:studio.example:9420/s/x');
  assert.match(viewerId(), /^[0-9a-z]{10}$/);
  assert.equal(connQuery('?&v=1', ''), '?&v=1');
  assert.equal(connQuery('?&v=1', 'ab'), '?&v=1&pk=ab');
});

test('a meeting link\'s code wins over the stored hash', () => {
  const stored = 'a'.repeat(64);
  const cases = [
    ['#mk=abc234xyz9', stored, passwordHash('abc234xyz9'), 'link'],
    ['#x=1&mk=abcdef', stored, passwordHash('abcdef'), 'link'],
    ['#mk=abcde', stored, stored, 'storage'],          // too short
    ['#mk=ABCDEF', stored, stored, 'storage'],         // not [a-z0-9]
    ['#mk=' + 'a'.repeat(21), '', '', ''],             // too long
    ['', 'not a hash', '', ''],
  ];
  for (const [hash, st, pk, from] of cases) assert.deepEqual(initialPk(hash, st), { pk, from }, hash);
  assert.equal(meetingCode('#mk=abcdef'), 'abcdef');
});
