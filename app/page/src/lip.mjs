// The music's lip sync on the worklet engine: how far to hold the music back so that it meets
// the studio camera's picture, and when a new delay is worth telling the worklet.

// The wanted delay in seconds: while the music is stopped and the camera's picture age is
// fresh (measured within 1.5 s), that age less the sound delay not caused by lip sync, kept
// to 0..400 ms in 20 ms steps. cam: { age, at } in ms or null; ownMs: that sound delay.
export function musicLipTarget(musicOn, cam, now, ownMs) {
  if (musicOn || !cam || !(now - cam.at < 1500)) return 0;
  return Math.round(Math.min(400, Math.max(0, cam.age - ownMs)) / 20) * 20 / 1000;
}

// Whether the worklet is told: a change of 40 ms or more, or back to 0. Compared in whole
// milliseconds: as seconds, 0.06 - 0.02 falls just short of 0.04.
export function lipSend(sent, want) {
  const s = Math.round(sent * 1000), w = Math.round(want * 1000);
  return Math.abs(w - s) >= 40 || (w === 0 && s !== 0);
}
