// The call's pure rules: voice lip sync, the voice path check, picture channels, statistics.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { voiceLipTarget, lipMoves, voicePathFits, videoChannel, callStats, peakOf } from '../../app/page/src/callrules.mjs';

test('voice lip sync follows a fresh studio camera age while the music is stopped', () => {
  const now = 10000;
  const cases = [
    // musicOn, camera age, measured ms ago, wanted delay
    [false, 300, 100, 180],
    [false, 311, 100, 200],     // 191 rounds to 200 in 20 ms steps
    [false, 100, 100, 0],       // younger than 120 ms: no delay
    [false, 900, 100, 400],     // at most 400 ms
    [false, 300, 1600, 0],      // measured too long ago
    [true, 300, 100, 0],        // the music plays
  ];
  for (const [music, age, ago, want] of cases) {
    assert.equal(voiceLipTarget(music, { age, at: now - ago }, now), want, `${music} ${age} ${ago}`);
  }
  assert.equal(voiceLipTarget(false, null, now), 0);
});

test('the voice delay moves by 40 ms or more, and always back to 0', () => {
  const cases = [[0, 20, false], [0, 40, true], [200, 180, false], [200, 240, true], [20, 0, true], [0, 0, false]];
  for (const [cur, want, moves] of cases) assert.equal(lipMoves(cur, want), moves, `${cur} → ${want}`);
});

test('the voice path: phones play the element muted while not listening, others the context', () => {
  const cases = [
    [{ ios: true, listening: true, elMuted: false }, true],
    [{ ios: true, listening: true, elMuted: true }, false],
    [{ ios: true, listening: false, elMuted: true }, true],
    [{ ios: true, listening: false, elMuted: false }, false],
    [{ ios: false, listening: true, inCtx: true, elMuted: true }, true],
    // a context that changed (restart at a new rate) no longer holds the voice source
    [{ ios: false, listening: true, inCtx: false, elMuted: true }, false],
    [{ ios: false, listening: false, inCtx: false, elMuted: true }, true],
    [{ ios: false, listening: false, inCtx: false, elMuted: false }, false],
  ];
  for (const [p, fits] of cases) assert.equal(voicePathFits(p), fits, JSON.stringify(p));
});

test('video tracks: the second transceiver is the screen, the third the studio camera', () => {
  assert.deepEqual([0, 1, 2, 3, -1].map(videoChannel), [-1, 0, 1, -1, -1]);
});

test('call statistics: voice in and out, each picture track in order, the nominated pair\'s round trip', () => {
  const entries = [
    { type: 'inbound-rtp', kind: 'video', mid: '2', framesDecoded: 7, packetsLost: 1, nackCount: 2, pliCount: 3, frameWidth: 640, frameHeight: 360, framesPerSecond: 15 },
    { type: 'inbound-rtp', kind: 'audio', packetsReceived: 500, packetsLost: 4, jitter: 0.0123, concealedSamples: 960, audioLevel: 0.2, totalAudioEnergy: 1.5, bytesReceived: 40000 },
    { type: 'outbound-rtp', kind: 'audio', packetsSent: 480 },
    { type: 'inbound-rtp', kind: 'video', mid: '1', framesDecoded: 90 },
    { type: 'candidate-pair', nominated: false, state: 'succeeded', currentRoundTripTime: 0.5 },
    { type: 'candidate-pair', nominated: true, state: 'succeeded', currentRoundTripTime: 0.0214 },
    { type: 'candidate-pair', nominated: true, state: 'failed', currentRoundTripTime: 0.9 },
  ];
  const s = callStats(entries);
  assert.equal(s.inPackets, 500);
  assert.equal(s.inLost, 4);
  assert.equal(s.jitterMs, 12);
  assert.equal(s.concealed, 960);
  assert.equal(s.level, 0.2);
  assert.equal(s.energy, 1.5);
  assert.equal(s.inBytes, 40000);
  assert.equal(s.outPackets, 480);
  assert.equal(s.rttMs, 21);
  assert.equal(s.video.length, 2);
  assert.equal(s.video[0].frames, 90);
  assert.equal(s.video[0].size, '');
  assert.deepEqual(s.video[1], { frames: 7, lost: 1, nacks: 2, plis: 3, size: '640x360', fps: 15 });
  assert.deepEqual(callStats([]), { video: [] });
});

test('the heard peak is the loudest sample either way', () => {
  assert.equal(peakOf(new Float32Array([0.1, -0.5, 0.25])), 0.5);
  assert.equal(peakOf(new Float32Array(0)), 0);
});
