// The call's small pure rules: the voice's lip-sync delay, whether the voice still plays the
// way it should, which picture channel a video track is, and the diagnostics read from the
// call's statistics.

// The voice's wanted delay in ms: while the music is stopped and the studio camera's picture
// age is fresh (measured within 1.5 s), that age less 120 ms, kept to 0..400 in 20 ms steps.
export function voiceLipTarget(musicOn, cam, now) {
  if (musicOn || !cam || !(now - cam.at < 1500)) return 0;
  return Math.round(Math.min(400, Math.max(0, cam.age - 120)) / 20) * 20;
}

// Small changes are left alone so the delay does not wobble; going back to 0 always moves.
export function lipMoves(current, want) {
  return Math.abs(want - current) >= 40 || (want === 0 && current !== 0);
}

// Whether the voice plays the way it should now. p: { ios, listening, elMuted, inCtx }:
// inCtx, the voice source belongs to the page's current audio context.
export function voicePathFits(p) {
  if (p.ios) return p.elMuted === !p.listening;
  return p.listening ? !!p.inCtx : !!p.elMuted;
}

// The picture channel of a video track: the first receive-only video section (the call's
// second transceiver) carries the screen, the next the studio camera.
export function videoChannel(transceiverIndex) {
  const ch = transceiverIndex - 1;
  return ch === 0 || ch === 1 ? ch : -1;
}

const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : undefined);

// The call's figures for "Report a problem" from its statistics (an iterable of report
// entries): incoming and outgoing voice, each incoming picture track, and the round trip of
// the pair of candidates in use.
export function callStats(entries) {
  const out = { video: [] };
  const videos = [];
  for (const s of entries) {
    if (s.type === 'inbound-rtp' && s.kind === 'audio') {
      Object.assign(out, {
        inPackets: num(s.packetsReceived), inLost: num(s.packetsLost),
        jitterMs: num(s.jitter) == null ? undefined : Math.round(s.jitter * 1000),
        concealed: num(s.concealedSamples), level: num(s.audioLevel), energy: num(s.totalAudioEnergy),
        inBytes: num(s.bytesReceived),
      });
    } else if (s.type === 'outbound-rtp' && s.kind === 'audio') {
      out.outPackets = num(s.packetsSent);
    } else if (s.type === 'inbound-rtp' && s.kind === 'video') {
      videos.push({
        mid: String(s.mid ?? ''),
        v: {
          frames: num(s.framesDecoded), lost: num(s.packetsLost), nacks: num(s.nackCount), plis: num(s.pliCount),
          size: s.frameWidth && s.frameHeight ? `${s.frameWidth}x${s.frameHeight}` : '',
          fps: num(s.framesPerSecond),
        },
      });
    } else if (s.type === 'candidate-pair' && s.nominated && s.state === 'succeeded' && num(s.currentRoundTripTime) != null) {
      out.rttMs = Math.round(s.currentRoundTripTime * 1000);
    }
  }
  videos.sort((a, b) => (a.mid < b.mid ? -1 : a.mid > b.mid ? 1 : 0));
  out.video = videos.map((x) => x.v);
  return out;
}

// The loudest sample of an analyser's window.
export function peakOf(samples) {
  let p = 0;
  for (let i = 0; i < samples.length; i++) {
    const a = Math.abs(samples[i]);
    if (a > p) p = a;
  }
  return p;
}
