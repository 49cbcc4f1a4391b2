// The WebRTC call with the relay: voices both ways and, except on iPhones and iPads, the
// studio's pictures. It is negotiated over the main connection with the whole offer at once
// (no trickling); a failed call never stops the session, which then carries on without it.
import { S, H, ENV } from './state.mjs';
import { rtcPossible, rtcMayStart } from './conn.mjs';
import { voiceLipTarget, lipMoves, voicePathFits, videoChannel, callStats, peakOf } from './callrules.mjs';
import { render, isOpen, send } from './ui.mjs';

const POSSIBLE = rtcPossible(ENV.BASE, typeof RTCPeerConnection === 'function', ENV.search);

const call = {
  pc: null, up: false, ws: null, tries: 0, upTimer: 0, retryTimer: 0,
  stream: null, el: null, ctx: null, src: null, delay: null, an: null, lip: 0,
  micDest: null,
};

// Pictures over the call: on (asked of the relay), broken (they never came: not tried again
// on this page), and per channel the hidden video element and the pictures drawn from it.
const vid = { on: false, broken: false, gen: 0, els: [null, null], counts: [-1, -1], drawn: [0, 0], timer: 0 };

export const callPossible = () => POSSIBLE;
export const callUp = () => !!call.pc && call.up;

export async function rtcStart() {
  if (!rtcMayStart({ possible: POSSIBLE, exists: !!call.pc, open: isOpen(), tries: call.tries, ios: ENV.IOS, musicOn: S.musicOn })) return;
  clearTimeout(call.retryTimer);
  call.tries++;
  const ws = S.ws;
  let pc = null;
  try {
    pc = new RTCPeerConnection({ iceServers: [] });
    call.pc = pc;
    call.ws = ws;
    call.up = false;
    pc.addTransceiver('audio', { direction: 'sendrecv' });
    if (!ENV.IOS) {
      pc.addTransceiver('video', { direction: 'recvonly' });
      pc.addTransceiver('video', { direction: 'recvonly' });
    }
    pc.ontrack = (e) => onTrack(pc, e);
    pc.onconnectionstatechange = () => onState(pc);
    await pc.setLocalDescription(await pc.createOffer());
    await gathered(pc, 1500);
    if (call.pc !== pc) return;
    if (S.ws !== ws || !isOpen()) { rtcEnd(false); return; }
    send({ type: 'rtc-offer', sdp: pc.localDescription.sdp });
    call.upTimer = setTimeout(() => { if (call.pc === pc && !call.up) rtcEnd(true); }, 10000);
  } catch (e) {
    if (pc && call.pc === pc) rtcEnd(true);
  }
}

function gathered(pc, ms) {
  return new Promise((resolve) => {
    if (pc.iceGatheringState === 'complete') { resolve(); return; }
    const t = setTimeout(resolve, ms);
    pc.addEventListener('icegatheringstatechange', () => {
      if (pc.iceGatheringState === 'complete') { clearTimeout(t); resolve(); }
    });
  });
}

// The relay's answer counts only on the connection that carried this call's offer.
export async function rtcAnswer(m) {
  const pc = call.pc;
  if (!pc || call.ws !== S.ws || pc.signalingState !== 'have-local-offer' || typeof m.sdp !== 'string') return;
  try {
    await pc.setRemoteDescription({ type: 'answer', sdp: m.sdp });
  } catch (e) {
    if (call.pc === pc) rtcEnd(true);
  }
}

function onState(pc) {
  if (call.pc !== pc) return;
  const st = pc.connectionState;
  if (st === 'connected' && !call.up) {
    call.up = true;
    call.tries = 0;
    clearTimeout(call.upTimer);
    attachMic();
    rtcPlay();
    render();
    // Pictures watched on their own connection move onto the call.
    if (!ENV.IOS && !vid.broken && S.scrOn && H.screenOpen && H.screenOpen()) {
      H.screenClose();
      H.screenReopen();
    }
  } else if (st === 'failed' || st === 'closed' || st === 'disconnected') {
    rtcEnd(true);
  }
}

function onTrack(pc, e) {
  if (call.pc !== pc) return;
  const t = e.track;
  if (t.kind === 'video') {
    const ch = videoChannel(pc.getTransceivers().indexOf(e.transceiver));
    if (ch >= 0) videoTrack(ch, t);
  } else if (t.kind === 'audio') {
    call.stream = e.streams && e.streams[0] ? e.streams[0] : new MediaStream([t]);
    rtcPlay();
  }
}

// reset: the attempt count starts again (the main connection closed).
export function rtcEnd(retry, reset) {
  const pc = call.pc;
  const wasUp = call.up;
  call.pc = null;
  call.up = false;
  call.ws = null;
  clearTimeout(call.upTimer);
  clearTimeout(call.retryTimer);
  if (pc) { try { pc.close(); } catch (e) { /* closed */ } }
  if (call.el) call.el.srcObject = null;
  dropVoiceNodes();
  call.stream = null;
  if (reset) call.tries = 0;
  if (retry && pc) call.retryTimer = setTimeout(rtcStart, 8000);
  for (const v of vid.els) if (v) v.srcObject = null;
  if (vid.on) {
    vid.on = false;
    vid.gen++;
    if (H.screenReopen) H.screenReopen();
  }
  if (wasUp) render();
}

// iPhones and iPads: the music starting ends the call; its stopping gives the call a fresh
// set of attempts. Only the change counts, so a failing call is not offered again at every tick.
export function callFollowsMusic(playing) {
  if (!POSSIBLE) return;
  if (playing) { if (call.pc) rtcEnd(false); return; }
  call.tries = 0;
  rtcStart();
}

// ---- the studio's voice ----

function dropVoiceNodes() {
  if (call.src) { try { call.src.disconnect(); } catch (e) { /* gone with its context */ } }
  call.src = call.delay = call.an = call.ctx = null;
  call.lip = 0;
}

// Chromium delivers a remote stream to the audio context only while an element plays it, so
// the element always plays, muted whenever the context carries the voice.
export function rtcPlay() {
  if (!call.stream) return;
  if (!call.el) {
    const el = document.createElement('audio');
    el.setAttribute('playsinline', '');
    el.autoplay = true;
    el.hidden = true;
    document.body.appendChild(el);
    call.el = el;
  }
  const el = call.el;
  if (el.srcObject !== call.stream) el.srcObject = call.stream;
  const ctx = H.audioCtx();
  let inCtx = false;
  if (!ENV.IOS && S.running && ctx) {
    if (call.ctx === ctx && call.src) inCtx = true;
    else {
      dropVoiceNodes();
      try {
        const src = ctx.createMediaStreamSource(call.stream);
        const delay = ctx.createDelay(1);
        const an = ctx.createAnalyser();
        an.fftSize = 2048;
        src.connect(delay);
        delay.connect(ctx.destination);
        delay.connect(an);
        Object.assign(call, { ctx, src, delay, an, lip: 0 });
        inCtx = true;
      } catch (e) {
        dropVoiceNodes();
      }
    }
  } else dropVoiceNodes();
  el.muted = inCtx || !S.running;
  el.play().catch(() => {});
}

// Every 500 ms: the voice's path still fits listening and the context, and its lip sync.
function voiceTick() {
  if (!call.stream) return;
  const fits = voicePathFits({ ios: ENV.IOS, listening: S.running, elMuted: !!call.el && call.el.muted,
    inCtx: !!call.src && call.ctx === H.audioCtx() });
  if (!fits) rtcPlay();
  if (!call.delay) return;
  const want = voiceLipTarget(S.musicOn, H.camAge ? H.camAge() : null, performance.now());
  if (lipMoves(call.lip, want)) {
    call.lip = want;
    call.delay.delayTime.setTargetAtTime(want / 1000, call.ctx.currentTime, 0.08);
  }
}

// ---- the microphone into the call ----

// The destination on the microphone's context that carries the levelled microphone into the
// call; made again when that context changes.
export function callMicDest(ctx) {
  if (!POSSIBLE) return null;
  if (call.micDest && call.micDest.context === ctx) return call.micDest;
  try {
    call.micDest = ctx.createMediaStreamDestination();
  } catch (e) {
    call.micDest = null;
    return null;
  }
  attachMic();
  return call.micDest;
}

// The microphone's own context closed (iPhones): its stream ends with it.
export function callMicCtxClosed(ctx) {
  if (!call.micDest || call.micDest.context !== ctx) return;
  for (const t of call.micDest.stream.getTracks()) t.stop();
  call.micDest = null;
}

function attachMic() {
  const pc = call.pc;
  if (!pc || !call.micDest) return;
  const tr = pc.getTransceivers()[0];
  const track = call.micDest.stream.getAudioTracks()[0] || null;
  if (tr && tr.sender && tr.sender.track !== track) tr.sender.replaceTrack(track).catch(() => {});
}

// ---- pictures over the call ----

// Called when the pictures connect: answers whether they come over the call (asking the relay
// the first time); when none is drawn within 8 s, they go back to their own connection.
export function videoOverCall() {
  if (!callUp() || ENV.IOS || vid.broken) return false;
  if (vid.on) return true;
  vid.on = true;
  const gen = ++vid.gen;
  const drawn = vid.drawn[0] + vid.drawn[1];
  send({ type: 'rtc-video', on: true });
  startDrawing();
  setTimeout(() => {
    if (vid.gen !== gen || !vid.on || !S.scrOn || !S.screenOK || vid.drawn[0] + vid.drawn[1] !== drawn) return;
    vid.broken = true;
    vid.on = false;
    vid.gen++;
    send({ type: 'rtc-video', on: false });
    if (H.screenReopen) H.screenReopen();
  }, 8000);
  return true;
}

// The listener stopped watching.
export function videoOff() {
  if (!vid.on) return;
  vid.on = false;
  vid.gen++;
  send({ type: 'rtc-video', on: false });
}

function videoTrack(ch, track) {
  let v = vid.els[ch];
  if (!v) {
    v = document.createElement('video');
    v.muted = true;
    v.setAttribute('playsinline', '');
    v.autoplay = true;
    // Kept in the layout (not display:none) so that the browser keeps decoding it.
    v.style.cssText = 'position:fixed;left:0;top:0;width:2px;height:2px;opacity:0;pointer-events:none';
    document.body.appendChild(v);
    vid.els[ch] = v;
  }
  v.srcObject = new MediaStream([track]);
  vid.counts[ch] = -1;
  v.play().catch(() => {});
  startDrawing();
}

function decodedCount(v) {
  if (typeof v.webkitDecodedFrameCount === 'number') return v.webkitDecodedFrameCount;
  if (v.getVideoPlaybackQuality) return v.getVideoPlaybackQuality().totalVideoFrames;
  return null;
}

function startDrawing() {
  if (!vid.timer) vid.timer = setInterval(drawTick, 15);
}

function drawTick() {
  if (!vid.on || !call.pc) { clearInterval(vid.timer); vid.timer = 0; return; }
  for (const ch of [0, 1]) {
    const v = vid.els[ch];
    if (!v || !v.srcObject || !v.videoWidth || !v.videoHeight) continue;
    const n = decodedCount(v);
    if (n != null && n === vid.counts[ch]) continue;
    vid.counts[ch] = n;
    if (H.drawCallPicture(ch, v)) vid.drawn[ch]++;
  }
}

// ---- diagnostics ----

async function rvVoiceState() {
  const pc = call.pc;
  const out = {
    auto: H.autoState ? H.autoState() : {}, ios: ENV.IOS, music: H.sentQuality ? H.sentQuality() : S.quality,
    webrtc: callUp(), state: pc ? pc.connectionState : 'none', tries: call.tries, lip: call.lip,
    videoOnCall: vid.on, framesDrawn: vid.drawn.slice(), oldPictureLink: !!(H.screenOpen && H.screenOpen()),
  };
  if (call.an && call.ctx === H.audioCtx()) {
    const buf = new Float32Array(call.an.fftSize);
    call.an.getFloatTimeDomainData(buf);
    out.heard = peakOf(buf);
  }
  if (pc) {
    try { Object.assign(out, callStats((await pc.getStats()).values())); } catch (e) { /* no statistics */ }
  }
  return out;
}

export function callDiag() {
  return POSSIBLE ? (callUp() ? 'up' : 'off') + ' voice ' + (callUp() ? 'call' : 'talk frames') : 'DISABLED';
}

export function wireCall() {
  setInterval(voiceTick, 500);
  window.rvVoiceState = rvVoiceState;
}

Object.assign(H, { rtcStart, rtcEnd, rtcAnswer, rtcDown: () => { if (call.pc) rtcEnd(true); }, callPossible, callUp,
  callMicDest, callMicCtxClosed, callFollowsMusic, videoOverCall, videoOff, videoOnCall: () => vid.on, callDiag });
