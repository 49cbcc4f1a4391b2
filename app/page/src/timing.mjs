// Timing of the studio's pictures: the arrival statistics, the show delay of H.264 pictures
// from the studio's 16-bit millisecond capture stamps, and the picture age.

// Arrival average and jitter (ms) over the gaps between pictures.
export class Arrivals {
  constructor() {
    this.last = -1;
    this.avg = -1;
    this.jit = 0;
  }

  note(now) {
    const d = this.last < 0 ? -1 : now - this.last;
    this.last = now;
    if (d < 0 || d > 2000) return;
    this.avg = this.avg < 0 ? d : this.avg + (d - this.avg) * 0.1;
    this.jit = Math.max(Math.abs(d - this.avg), this.jit * 0.995);
  }

  // The delay of a picture without a stamp.
  plainDelay() {
    return Math.min(250, 1.5 * this.jit);
  }
}

const wrap16 = (x) => ((x % 65536) + 65536) % 65536;

export class LateCushion {
  constructor() {
    this.clear();
  }

  clear() {
    this.start = -1;
    this.hist = [];
  }

  // The show delay (ms) for a picture arriving at `now` (ms) with `stamp`.
  delay(now, stamp) {
    if (this.start < 0) this.start = now;
    if (now - this.start < 1200) return 0;
    const off = wrap16(Math.round(now) - stamp);
    const rel = (x) => wrap16(x - off + 32768) - 32768;
    this.hist.push(off);
    if (this.hist.length > 200) this.hist.shift();
    let best = 0;
    for (const x of this.hist) best = Math.min(best, rel(x));
    const late = -best;
    // Lateness of each entry against the quickest; entries over a second behind it go.
    this.hist = this.hist.filter((x) => rel(x) - best <= 1000);
    if (late > 1000) return 0;
    const lates = this.hist.map((x) => rel(x) - best).sort((a, b) => a - b);
    const p95 = lates[Math.floor(0.95 * lates.length)] ?? 0;
    return Math.min(300, Math.max(0, p95 + 12 - late));
  }
}

// How old a stamped picture is on arrival (ms), or null when the clocks are too far apart.
export function pictureAge(nowMs, stamp) {
  const age = wrap16(Math.floor(nowMs) % 65536 - stamp);
  return age > 20000 ? null : age;
}
