// The sound player shared by both engines: the AudioWorklet processor runs it on the audio
// thread, the classic ScriptProcessor engine on the page. It must stay self-contained (no
// outside names): the worklet's source is made from this class's own text.

// Latency levels: target cushion in seconds and the classic engine's block.
export const MODES = [
  { name: 'Low', target: 0.004, block: 256 },
  { name: 'Medium', target: 0.010, block: 512 },
  { name: 'High', target: 0.030, block: 1024 },
];

// Network constants by the page's scheme: an https page crosses the internet, a plain-http
// page sits on the studio's local network.
export function netConstants(https) {
  return https
    ? { extra: 0.08, step: 0.03, cap: 0.6, decay: 0.997 }
    : { extra: 0, step: 0.004, cap: 0.08, decay: 0.985 };
}

export const CLASSIC_EXTRA = 0.06;
export const WORKLET_RING = 131072;
export const CLASSIC_RING = 65536;

export class RuvoPlayerCore {
  // o: { rate, target, extra, step, cap, decay, mono, classic }
  constructor(o) {
    this.classic = !!o.classic;
    this.size = this.classic ? 65536 : 131072;
    this.mask = this.size - 1;
    this.L = new Float32Array(this.size);
    this.R = new Float32Array(this.size);
    this.rate = o.rate;
    this.base = o.target;
    this.extra = o.extra + (this.classic ? 0.06 : 0);
    this.step = o.step;
    this.cap = o.cap;
    this.decay = o.decay;
    this.mono = !!o.mono;
    this.hush = false;
    this.duck = 1;
    this.dgain = 1;
    this.lip = 0;
    this.lipHold = 0;
    this.wr = 0;
    this.rd = 0;
    this.rebuf = true;
    this.skip = 0;
    this.minFill = Infinity;
    this.win = 0;
    this.drops = 0;
    this.skips = 0;
    this.fill = 0;
    this.gap = 0;
    this.pen = 0;
    this.lastBlock = -Infinity;
    this.pendingDrop = -1;
    this.posFrame = 0;
    this.posSec = 0;
    this.flags = 0;
    this.pl = 0;
    this.pr = 0;
  }

  // Decodes the samples of an uncompressed sound block into the rings at frame `at`
  // (masked); returns the frame count. Format by flags: 0x200 16-bit, 0x100 24-bit, else f32.
  static decodeInto(u8, L, R, mask, at) {
    const dv = new DataView(u8.buffer, u8.byteOffset, u8.byteLength);
    const flags = dv.getUint32(4, true);
    const body = u8.byteLength - 16;
    let n = 0;
    if (flags & 0x200) {
      n = body >> 2;
      for (let i = 0, p = 16; i < n; i++, p += 4) {
        const k = (at + i) & mask;
        L[k] = dv.getInt16(p, true) / 32768;
        R[k] = dv.getInt16(p + 2, true) / 32768;
      }
    } else if (flags & 0x100) {
      n = Math.floor(body / 6);
      for (let i = 0, p = 16; i < n; i++, p += 6) {
        const k = (at + i) & mask;
        L[k] = (((u8[p] | (u8[p + 1] << 8) | (u8[p + 2] << 16)) << 8) >> 8) / 8388608;
        R[k] = (((u8[p + 3] | (u8[p + 4] << 8) | (u8[p + 5] << 16)) << 8) >> 8) / 8388608;
      }
    } else {
      n = body >> 3;
      for (let i = 0, p = 16; i < n; i++, p += 8) {
        const k = (at + i) & mask;
        L[k] = dv.getFloat32(p, true);
        R[k] = dv.getFloat32(p + 4, true);
      }
    }
    return n;
  }

  static frameCount(u8) {
    if (u8.byteLength < 16) return 0;
    const flags = new DataView(u8.buffer, u8.byteOffset, 16).getUint32(4, true);
    const body = u8.byteLength - 16;
    return flags & 0x200 ? body >> 2 : flags & 0x100 ? Math.floor(body / 6) : body >> 3;
  }

  // A dropout is pending when the player ran dry shortly after a block: sound that comes back
  // within a second means the network failed (penalty); later means the music had stopped.
  settle(now) {
    if (this.pendingDrop >= 0) {
      if (now - this.pendingDrop < 1.0) {
        this.drops++;
        this.pen = Math.min(this.pen + this.step * this.rate, this.cap * this.rate);
      }
      this.pendingDrop = -1;
    }
  }

  // The worklet's own record of the longest recent wait between blocks (seconds).
  noteGap(now) {
    const g = now - this.lastBlock;
    if (g < 0.6) this.gap = Math.max(g, this.gap * (1 - g / 90));
  }

  // One uncompressed sound block arriving at time `now` (seconds).
  ingest(u8, now) {
    if (u8.byteLength < 16) return;
    const n = RuvoPlayerCore.frameCount(u8);
    if (this.wr + n - this.rd > this.size - 8192) {
      this.rd = this.wr;
      this.rebuf = true;
    }
    const dv = new DataView(u8.buffer, u8.byteOffset, 16);
    this.posFrame = this.wr;
    this.flags = dv.getUint32(4, true);
    this.posSec = dv.getFloat64(8, true);
    RuvoPlayerCore.decodeInto(u8, this.L, this.R, this.mask, this.wr);
    this.wr += n;
    this.lastBlock = now;
  }

  target() {
    return Math.round((this.base + this.extra + this.lip) * this.rate + this.pen);
  }

  // The cushion to wait for. Held below what the ring can keep waiting: at high rates or on
  // the smaller classic ring the plain sum can exceed it, and the player would wait forever.
  need(n) {
    const want = this.target() + n + Math.round(this.gap * this.rate);
    return Math.min(want, this.size - 8192 - 4096);
  }

  setTarget(sec, soft) {
    this.base = sec;
    if (!soft) this.rebuf = true;
  }

  setLip(v) {
    if (v > this.lip) this.lipHold += Math.round((v - this.lip) * this.rate);
    else if (v < this.lip) this.skip += Math.round((this.lip - v) * this.rate);
    this.lip = v;
  }

  // Fills outL/outR (n frames) at time `now` (seconds, for the dropout mark).
  process(outL, outR, n, now) {
    if (this.lipHold > 0) {
      outL.fill(0, 0, n); outR.fill(0, 0, n);
      this.lipHold = Math.max(0, this.lipHold - n);
      return;
    }
    if (this.rebuf) {
      const need = this.need(n);
      if (this.wr - this.rd < need) {
        outL.fill(0, 0, n); outR.fill(0, 0, n);
        return;
      }
      this.rd = this.wr - need;
      this.rebuf = false;
      this.minFill = Infinity;
      this.win = 0;
      this.skip = 0;
    }
    let avail = this.wr - this.rd;
    if (avail < n) {
      outL.fill(0, 0, n); outR.fill(0, 0, n);
      this.rebuf = true;
      if (now - this.lastBlock < 0.25 && this.pendingDrop < 0) this.pendingDrop = now;
      return;
    }
    const L = this.L, R = this.R, mask = this.mask;
    let from = this.rd, fade = 0, old = this.rd;
    if (this.skip > 0 && avail - this.skip >= n) {
      from = this.rd + this.skip;
      fade = this.classic ? Math.min(128, n) : n;
      this.rd += this.skip;
      this.skip = 0;
    }
    const duckTo = this.duck;
    for (let i = 0; i < n; i++) {
      let l = L[(from + i) & mask], r = R[(from + i) & mask];
      if (i < fade) {
        const t = i / fade;
        l = L[(old + i) & mask] * (1 - t) + l * t;
        r = R[(old + i) & mask] * (1 - t) + r * t;
      }
      if (this.mono) { const m = (l + r) * 0.5; l = m; r = m; }
      if (!this.classic) {
        if (this.hush) { l = 0; r = 0; }
        this.dgain += (duckTo - this.dgain) * 0.0005;
        if (this.dgain < 0.999) { l *= this.dgain; r *= this.dgain; }
      }
      outL[i] = l; outR[i] = r;
      const al = l < 0 ? -l : l, ar = r < 0 ? -r : r;
      if (al > this.pl) this.pl = al;
      if (ar > this.pr) this.pr = ar;
    }
    this.rd += n;
    avail = this.wr - this.rd;
    if (avail < this.minFill) this.minFill = avail;
    this.fill += (avail - this.fill) * (this.classic ? 0.05 : 0.01);
    this.win += n;
    if (this.win >= 30 * this.rate) {
      const t = this.target();
      const slack = Math.max(0.02 * this.rate, t / 2);
      if (this.minFill > t + slack) {
        this.skip = Math.floor((this.minFill - t) / 2);
        this.skips++;
      }
      this.win = 0;
      this.minFill = Infinity;
      this.pen *= Math.pow(this.decay, 20);
    }
  }

  // The song position now being played, in seconds.
  playingSec() {
    return this.posSec + (this.flags & 1 ? (this.rd - this.posFrame) / this.rate : 0);
  }

  // The report the page reads (pen: the penalty in frames); the peaks restart after each one.
  report() {
    const r = { fill: this.fill, drops: this.drops, skips: this.skips, pl: this.pl, pr: this.pr,
      flags: this.flags, sec: this.playingSec(), pen: this.pen };
    this.pl = 0; this.pr = 0;
    return r;
  }
}
