// Connection rules: reconnecting, the call's attempts, password answers, chat echoes, uploads.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { reconnectDelay, nextRtt, rtcPossible, rtcMayStart, passwordAnswer, chatKind,
  uploadCheck, UploadTalk } from '../../app/page/src/conn.mjs';

test('reconnect delays; none while the password card is open', () => {
  assert.equal(reconnectDelay({ needPw: false, full: false }), 800);
  assert.equal(reconnectDelay({ needPw: false, full: true }), 5000);
  assert.equal(reconnectDelay({ needPw: true, full: true }), null);
  assert.equal(nextRtt(null, 40), 40);
  assert.equal(nextRtt(40, 90), 50);
});

test('a call only through the relay, with peer connections, without nortc', () => {
  const cases = [
    ['/s/abc', true, '?k=x', true],
    ['', true, '?k=x', false],
    ['/x/abc', true, '', false],
    ['/s/abc', false, '', false],
    ['/s/abc', true, '?nortc=1', false],
    ['/s/abc', true, '?k=1&nortc=1&v=2', false],
    ['/s/abc', true, '?nortc=10', true],
  ];
  for (const [b, pc, q, want] of cases) assert.equal(rtcPossible(b, pc, q), want, `${b} ${q}`);
});

test('call attempts stop after five failures and on a phone while music plays', () => {
  const ok = { possible: true, exists: false, open: true, tries: 4, ios: false, musicOn: true };
  assert.equal(rtcMayStart(ok), true);
  assert.equal(rtcMayStart({ ...ok, tries: 5 }), false);
  assert.equal(rtcMayStart({ ...ok, ios: true }), false);
  assert.equal(rtcMayStart({ ...ok, ios: true, musicOn: false }), true);
  assert.equal(rtcMayStart({ ...ok, exists: true }), false);
  assert.equal(rtcMayStart({ ...ok, open: false }), false);
});

test('a wrong password removes the stored hash only when it came from storage', () => {
  assert.deepEqual(passwordAnswer(true, 'storage'), { clearPk: true, removeStored: true });
  assert.deepEqual(passwordAnswer(true, 'link'), { clearPk: true, removeStored: false });
  assert.deepEqual(passwordAnswer(false, 'storage'), { clearPk: false, removeStored: false });
});

test('received chat kinds; a line without from is the listener\'s own echo', () => {
  assert.equal(chatKind({ type: 'chat', from: 'studio', text: 'x', file: { id: '1', size: 2 } }), 'file');
  assert.equal(chatKind({ type: 'chat', from: 'studio', text: 'x' }), 'studio');
  assert.equal(chatKind({ type: 'chat', from: 'listener', name: 'A', text: 'x' }), 'listener');
  assert.equal(chatKind({ type: 'chat', text: 'x', name: 'me' }), 'echo');
});

test('uploads: size checks and the conversation', () => {
  assert.equal(uploadCheck(0), 'That file is empty.');
  assert.equal(uploadCheck(209715201), 'Larger than 200 MB, so it was not sent.');
  assert.equal(uploadCheck(209715200), '');

  const u = new UploadTalk(1000);
  assert.deepEqual(u.step({ t: 'msg', m: { type: 'other', ready: true } }), {});
  assert.deepEqual(u.step({ t: 'msg', m: { type: 'file', ready: true } }), { start: true });
  assert.deepEqual(u.step({ t: 'msg', m: { type: 'file', ready: true } }), {});
  assert.deepEqual(u.step({ t: 'msg', m: { type: 'file', got: 1500 } }), { progress: 1 });
  assert.deepEqual(u.step({ t: 'msg', m: { type: 'file', done: true } }), { done: true });
  assert.deepEqual(u.step({ t: 'close' }), {}, 'a close after done is no failure');

  const early = new UploadTalk(10);
  assert.deepEqual(early.step({ t: 'close' }), { fail: 'The transfer was interrupted. Try again.' });
  const refused = new UploadTalk(10);
  assert.deepEqual(refused.step({ t: 'msg', m: { type: 'file', error: 'Disk full' } }), { fail: 'Disk full', close: true });
});
