// The AudioWorklet processor "ruvo-player": the shared player on the audio thread. Its source
// is built from the player class's own text and loaded from a blob URL.
import { RuvoPlayerCore } from './player.mjs';

function defineProcessor(Core) {
  class RuvoPlayer extends AudioWorkletProcessor {
    constructor(options) {
      super();
      const o = options.processorOptions;
      this.core = new Core(o);
      this.sinceReport = 0;
      this.port.onmessage = (e) => this.onMessage(e.data);
    }

    onMessage(m) {
      const c = this.core;
      if (m.t === 'a') {
        const now = currentTime;
        const u8 = new Uint8Array(m.b);
        c.settle(now);
        c.noteGap(now);
        c.ingest(u8, now);
      } else if (m.t === 'cfg') {
        if (m.target !== undefined) c.setTarget(m.target, !!m.soft);
        if (m.mono !== undefined) c.mono = !!m.mono;
        if (m.hush !== undefined) c.hush = !!m.hush;
        if (m.duck !== undefined) c.duck = m.duck;
      } else if (m.t === 'lip') {
        c.setLip(m.v);
      }
    }

    process(inputs, outputs) {
      const out = outputs[0];
      const l = out[0], r = out[1] || out[0];
      this.core.process(l, r, l.length, currentTime);
      this.sinceReport += l.length;
      if (this.sinceReport >= 0.05 * this.core.rate) {
        this.sinceReport = 0;
        this.port.postMessage(this.core.report());
      }
      return true;
    }
  }
  registerProcessor('ruvo-player', RuvoPlayer);
}

export function workletSource() {
  return `${RuvoPlayerCore.toString()}\n(${defineProcessor.toString()})(RuvoPlayerCore);\n`;
}
