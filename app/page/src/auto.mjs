// Auto latency: the level in use starts at Low and moves up after real trouble, down after
// thirty quiet seconds. Checked every 2 seconds.
import { MODES } from './player.mjs';

// The longest recent wait between blocks (ms), remembered for about a minute and a half.
export function nextGapPeak(gapPeak, waitMs) {
  return waitMs < 600 ? Math.max(waitMs, gapPeak * (1 - waitMs / 90000)) : gapPeak;
}

export class AutoLevel {
  constructor() {
    this.quiet = 0;
    this.lastDrops = 0;
  }

  // A button press (fixed or Auto) starts the quiet count again.
  reset() {
    this.quiet = 0;
  }

  // Answers the new level, or null to keep it. s: { mode, listening, drops, flowing, gapPeak,
  // level }; flowing = a sound block came within the last 400 ms.
  check(s) {
    const fresh = s.drops - this.lastDrops;
    this.lastDrops = s.drops;
    if (s.mode !== 3 || !s.listening || !s.flowing) return null;
    const lv = s.level;
    if (fresh > 0 || (lv < 2 && s.gapPeak > (MODES[lv].target + 0.06) * 1000)) {
      this.quiet = 0;
      return lv < 2 ? lv + 1 : null;
    }
    this.quiet++;
    if (this.quiet >= 15 && lv > 0 && s.gapPeak < (MODES[lv - 1].target + 0.03) * 1000) {
      this.quiet = 0;
      return lv - 1;
    }
    return null;
  }
}
