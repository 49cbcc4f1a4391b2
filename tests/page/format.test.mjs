// Sound formats and the small texts the page shows.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { sentQuality, chooseQuality, audioSpecificConfig, aacChunkMicros, storedQuality, storedMode,
  soundDelayFigure, NOTE_AAC_RATE, NOTE_AAC_BROWSER } from '../../app/page/src/quality.mjs';
import { clock, fileSize, badge, rateText, listenerCount, whoLine, cutBanner, readout } from '../../app/page/src/fmt.mjs';

test('the format asked during a slow upload', () => {
  const cases = [
    ['s24', true, true, 'aac'], ['s24', true, false, 's16'], ['f32', true, true, 'aac'],
    ['s16', true, true, 's16'], ['aac', true, true, 'aac'], ['s24', false, true, 's24'],
  ];
  for (const [c, slow, ok, want] of cases) assert.equal(sentQuality(c, slow, ok), want, `${c} ${slow} ${ok}`);
});

test('choosing AAC when it is impossible keeps the old choice with a note', () => {
  assert.deepEqual(chooseQuality('f32', 'aac', false, true), { quality: 'f32', note: NOTE_AAC_RATE, changed: false });
  assert.deepEqual(chooseQuality('s16', 'aac', true, false), { quality: 's16', note: NOTE_AAC_BROWSER, changed: false });
  assert.deepEqual(chooseQuality('f32', 'aac', true, true), { quality: 'aac', note: '', changed: true });
  assert.equal(storedQuality('wav'), 'f32');
  assert.equal(storedMode('2'), 2);
  assert.equal(storedMode('7'), 3);
  assert.equal(storedMode(null), 3);
});

test('AAC decoder configuration by rate', () => {
  assert.deepEqual([...audioSpecificConfig(48000)], [0x11, 0x90]);
  assert.deepEqual([...audioSpecificConfig(44100)], [0x12, 0x10]);
  assert.deepEqual([...audioSpecificConfig(22050)], [0x13, 0x90]);
  assert.equal(audioSpecificConfig(50000), null);
  assert.equal(aacChunkMicros(48000), 21333);
});

test('clocks, sizes, badges and counts', () => {
  assert.equal(clock(5), '0:05');
  assert.equal(clock(3600), '1:00:00');
  assert.equal(clock(3599.9), '59:59');
  assert.deepEqual([fileSize(1023), fileSize(1024), fileSize(1048575), fileSize(1572864)], ['1023 bytes', '1 KB', '1024 KB', '1.5 MB']);
  assert.deepEqual([badge(0), badge(9), badge(10)], ['', '9', '9+']);
  assert.deepEqual(rateText(44100), { num: '44.1', unit: 'kHz' });
  assert.deepEqual(rateText(48000), { num: '48', unit: 'kHz' });
  assert.equal(listenerCount(1), '');
  assert.equal(listenerCount(3), '· 3 listening');
  assert.equal(whoLine(['', 'Bo']), 'Here: Guest, Bo');
  assert.equal(whoLine(['Bo']), '');
  assert.equal(cutBanner('x'.repeat(141)), 'x'.repeat(140) + '…');
  assert.deepEqual([readout(-60), readout(-3.14), readout(0.5)], ['–∞', '-3.1', '0.0']);
});

test('the sound delay figure: AAC counts what the codec adds, whole frames of 1024', () => {
  // 1024 frames waiting + 128 in the block at 48 kHz is 24 ms, + 10 ms of output latency.
  assert.equal(soundDelayFigure(1024, 128, 48000, 0.01, false), 34);
  // AAC: a frame filling, the encoder's look-ahead frame and the decoder's priming frame, less
  // the half decoded frame the fill already holds: 2560 frames more (53.3 ms at 48 kHz).
  const cases = [[48000, 34 + 2560 / 48], [44100, 1152 / 44.1 + 10 + 2560 / 44.1]];
  for (const [rate, ms] of cases) {
    assert.ok(Math.abs(soundDelayFigure(1024, 128, rate, 0.01, true) - ms) < 1e-9, `${rate}`);
  }
});
