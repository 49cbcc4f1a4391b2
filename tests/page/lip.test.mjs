// The music's lip sync: the wanted delay and the 40 ms rule for telling the worklet.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { musicLipTarget, lipSend } from '../../app/page/src/lip.mjs';

test('the music waits for a fresh studio camera picture, in 20 ms steps up to 400 ms', () => {
  const now = 10000;
  const cases = [
    // musicOn, camera age, measured ms ago, own sound delay, wanted seconds
    [false, 300, 100, 100, 0.2],
    [false, 311, 100, 100, 0.22],   // 211 rounds to 220
    [false, 80, 100, 100, 0],       // sound already later than the picture
    [false, 900, 100, 20, 0.4],     // at most 400 ms
    [false, 300, 1600, 100, 0],     // measured too long ago
    [true, 300, 100, 100, 0],       // the music plays
  ];
  for (const [music, age, ago, own, want] of cases) {
    assert.equal(musicLipTarget(music, { age, at: now - ago }, now, own), want, `${music} ${age} ${ago} ${own}`);
  }
  assert.equal(musicLipTarget(false, null, now, 0), 0);
});

test('every pair of delays 40 ms apart is sent, both ways; 20 ms apart is not', () => {
  // The delays as the page makes them: a camera age in whole ms, rounded to 20 ms steps.
  const sec = (ms) => musicLipTarget(false, { age: ms, at: 0 }, 0, 0);
  const missed = [];
  for (let a = 0; a + 40 <= 400; a += 20) {
    for (const [from, to] of [[a, a + 40], [a + 40, a]]) if (!lipSend(sec(from), sec(to))) missed.push(`${from}→${to}`);
    if (a + 20 <= 400 && a > 0) {
      assert.equal(lipSend(sec(a), sec(a + 20)), false, `${a}→${a + 20}`);
      assert.equal(lipSend(sec(a + 20), sec(a)), false, `${a + 20}→${a}`);
    }
  }
  assert.deepEqual(missed, []);
  assert.equal(lipSend(sec(20), 0), true, 'back to 0 always');
  assert.equal(lipSend(0, 0), false);
});
