// Talking back, the listener's own camera and other listeners' cameras. The microphone is
// open only while the music is stopped (with Talk armed) or during a "Talk now" over it.
import { S, H, ENV, $, store, setText } from './state.mjs';
import { talkFrame, cameraFrame } from './wire.mjs';
import { render, isOpen } from './ui.mjs';

const mic = {
  stream: null, opening: false, ctx: null, ownCtx: false, src: null, proc: null, mute: null,
  gain: 1, env: 0.1, floor: 0.004, stoppedAt: 0, nowAt: 0, voiceAt: 0, asking: false,
  id: '', count: 0, whyUntil: 0, silent: false,
};
mic.id = ENV.IOS || store.get('ruvostream.micChosen') !== '1' ? '' : store.get('ruvostream.mic') || '';

const canCapture = () => ENV.SECURE && !!(navigator.mediaDevices && navigator.mediaDevices.getUserMedia);
const micOpen = () => !!mic.stream && !mic.opening;

export function talkState() {
  return { micOpen: micOpen() };
}

function audioSession(type) {
  if (ENV.RAWMIC) return;
  try { if (navigator.audioSession) navigator.audioSession.type = type; } catch (e) { /* not offered */ }
}

// ---- the microphone ----

export async function openMic() {
  if (mic.stream || mic.opening || !H.audioCtx()) return;
  mic.opening = true;
  audioSession('play-and-record');
  const want = { channelCount: 1, echoCancellation: false, noiseSuppression: false, autoGainControl: false };
  mic.asking = true;
  H.setHush(true);
  let stream = null;
  try {
    try {
      stream = await navigator.mediaDevices.getUserMedia({ audio: mic.id ? { ...want, deviceId: { exact: mic.id } } : want });
    } catch (e) {
      if (!mic.id || e.name === 'NotAllowedError') throw e;
      mic.id = '';
      store.set('ruvostream.mic', '');
      stream = await navigator.mediaDevices.getUserMedia({ audio: want });
    }
  } catch (e) {
    mic.opening = false;
    mic.asking = false;
    H.setHush(false);
    S.micNote = 'Microphone access was blocked. Allow it in your browser settings to talk.';
    S.talkArmed = false;
    S.talkNow = false;
    render();
    return;
  }
  mic.asking = false;
  H.setHush(false);
  mic.stream = stream;
  mic.opening = false;
  listMics();
  if (!(S.talkArmed || S.talkNow) || !S.running) { closeMic(); return; }
  buildPath();
  render();
}

function buildPath() {
  const now = performance.now();
  mic.nowAt = mic.nowAt || now;
  mic.voiceAt = now;
  const callable = !!(H.callPossible && H.callPossible());
  let ctx = H.audioCtx();
  mic.ownCtx = false;
  if (ENV.IOS && callable) {
    // A context of its own, so the music's player never holds a microphone.
    try { ctx = new AudioContext({ latencyHint: 'interactive' }); mic.ownCtx = true; } catch (e) { ctx = H.audioCtx(); }
  }
  mic.ctx = ctx;
  // Without a call a phone's node only keeps the frames coming: its output is silence.
  mic.silent = ENV.IOS && !callable;
  mic.src = ctx.createMediaStreamSource(mic.stream);
  mic.proc = ctx.createScriptProcessor(1024, 1, 1);
  mic.proc.onaudioprocess = (e) => micBlock(e.inputBuffer.getChannelData(0), e.outputBuffer.getChannelData(0));
  mic.src.connect(mic.proc);
  if (mic.silent) {
    mic.proc.connect(ctx.destination);
    return;
  }
  mic.mute = ctx.createGain();
  mic.mute.gain.value = 0;
  mic.proc.connect(mic.mute).connect(ctx.destination);
  const dest = callable ? H.callMicDest(ctx) : null;
  if (dest) mic.proc.connect(dest);
}

function micBlock(x, out) {
  const n = x.length;
  let sum = 0, peak = 0;
  for (let i = 0; i < n; i++) { const a = Math.abs(x[i]); sum += x[i] * x[i]; if (a > peak) peak = a; }
  const rms = Math.sqrt(sum / n);
  if (mic.silent) out.fill(0);
  else for (let i = 0; i < n; i++) out[i] = Math.tanh(x[i] * mic.gain);
  // While the call is up it carries the voice and the main connection gets no talk frames.
  const onCall = !!(H.callUp && H.callUp());
  const ws = S.ws;
  if (!onCall && (!ws || ws.readyState !== 1 || ws.bufferedAmount > 65536)) return;
  if (rms > Math.max(0.005, 2 * mic.floor)) {
    mic.env = Math.max(peak, mic.env * 0.98);
    const target = Math.min(20, Math.max(1, 0.7 / Math.max(mic.env, 0.001)));
    mic.gain += (target - mic.gain) * (target < mic.gain ? 0.6 : 0.15);
  }
  mic.floor = rms < mic.floor ? rms : mic.floor + (rms - mic.floor) * 0.01;
  if (!onCall) ws.send(talkFrame(x, Math.round(mic.ctx.sampleRate), mic.gain));
  if (S.talkNow && rms > Math.max(0.008, 3 * mic.floor)) mic.voiceAt = performance.now();
}

export function closeMic() {
  if (mic.proc) { mic.proc.onaudioprocess = null; mic.proc.disconnect(); }
  if (mic.src) mic.src.disconnect();
  if (mic.mute) mic.mute.disconnect();
  if (mic.ownCtx && mic.ctx) {
    if (H.callMicCtxClosed) H.callMicCtxClosed(mic.ctx);
    mic.ctx.close().catch(() => {});
  }
  mic.proc = mic.src = mic.mute = mic.ctx = null;
  mic.ownCtx = false;
  if (mic.stream) for (const t of mic.stream.getTracks()) t.stop();
  mic.stream = null;
  audioSession('playback');
  if (S.running && H.nudge) H.nudge();
}

// Every status tick: the microphone follows the music.
export function syncMic(playing) {
  const now = performance.now();
  if (playing !== S.musicOn) {
    S.musicOn = playing;
    if (!playing) { S.talkNow = false; mic.stoppedAt = now; }
    // A phone's call exists only while the music is stopped: it takes over the phone's sound.
    if (ENV.IOS && H.callFollowsMusic) H.callFollowsMusic(playing);
  }
  if (S.talkNow && (!S.talkPlay || !S.running)) S.talkNow = false;
  if (S.talkNow && (now - mic.voiceAt > 3500 || now - mic.nowAt > 60000)) S.talkNow = false;
  const wanted = S.running && (S.musicOn ? S.talkNow : S.talkArmed && now - mic.stoppedAt > 300);
  if (H.setDuck) H.setDuck(S.talkNow && S.musicOn);
  if (wanted && !mic.stream && !mic.opening) openMic();
  else if (!wanted && mic.stream && !mic.opening) { closeMic(); render(); }
}

function talkTap() {
  S.micNote = '';
  S.talkTried = true;
  if (S.musicOn && S.talkPlay) {
    if (S.talkNow) { S.talkNow = false; closeMic(); render(); return; }
  } else if (S.talkArmed) {
    S.talkArmed = false;
    closeMic();
    render();
    return;
  }
  if (!canCapture()) {
    S.micNote = ENV.HTTPS ? 'This browser cannot use the microphone here. Open this page in Safari or Chrome to talk.'
      : 'Talking works on the online link (Share Online), not on the local Wi-Fi address.';
    mic.whyUntil = performance.now() + 4000;
    setTimeout(render, 4100);
    render();
    return;
  }
  if (!S.running) H.startAudio();
  S.talkArmed = true;
  if (S.musicOn) { S.talkNow = true; mic.nowAt = performance.now(); mic.voiceAt = mic.nowAt; }
  openMic();
  render();
}

// ---- microphone list ----

const BT = /airpods|bluetooth|buds|beats|headset|hands-free|bose|sony wh|jabra/i;
const WIRED = /headphone|earpods|lightning|usb/i;

export async function listMics() {
  let list = [];
  try { list = (await navigator.mediaDevices.enumerateDevices()).filter((d) => d.kind === 'audioinput' && d.deviceId); } catch (e) { return; }
  const inUse = mic.stream && mic.stream.getAudioTracks()[0] ? mic.stream.getAudioTracks()[0].getSettings().deviceId : '';
  const cur = mic.id || inUse || '';
  if (ENV.IOS) {
    const curDev = list.find((d) => d.deviceId === cur);
    if (!curDev || !(BT.test(curDev.label) || WIRED.test(curDev.label))) {
      const better = list.find((d) => d.deviceId !== mic.id && (BT.test(d.label) || WIRED.test(d.label)));
      if (better) {
        mic.id = better.deviceId;
        if (mic.stream) { closeMic(); openMic(); }
        return;
      }
    }
  }
  mic.count = list.length;
  const sel = $('micSel');
  sel.textContent = '';
  list.forEach((d, i) => {
    const o = document.createElement('option');
    o.value = d.deviceId;
    o.textContent = d.label || 'Microphone ' + (i + 1);
    o.selected = d.deviceId === cur;
    sel.appendChild(o);
  });
  render();
}

function pickMic() {
  mic.id = $('micSel').value;
  store.set('ruvostream.mic', mic.id);
  store.set('ruvostream.micChosen', '1');
  if (mic.stream) { closeMic(); openMic(); }
}

// ---- the listener's camera ----

const cam = { stream: null, video: null, canvas: null, timer: 0, busy: false, inviteOff: false };

export async function camStart() {
  if (cam.stream) return;
  if (!canCapture()) {
    S.camNote = ENV.HTTPS ? 'This browser cannot use the camera here. Open this page in Safari or Chrome.'
      : 'The camera works on the online link, not on the local Wi-Fi address.';
    render();
    return;
  }
  try {
    cam.stream = await navigator.mediaDevices.getUserMedia({ video: { width: { ideal: 480 }, height: { ideal: 360 }, frameRate: { ideal: 15 }, facingMode: 'user' } });
  } catch (e) {
    S.camNote = 'Camera access was blocked. Allow it in your browser settings to be seen.';
    render();
    return;
  }
  S.camNote = '';
  S.camOn = true;
  if (!cam.video) {
    cam.video = document.createElement('video');
    cam.video.muted = true;
    cam.video.playsInline = true;
    cam.video.autoplay = true;
    cam.canvas = document.createElement('canvas');
  }
  cam.video.srcObject = cam.stream;
  cam.video.play().catch(() => {});
  $('me').prepend(cam.video);
  cam.timer = setInterval(camShot, 125);
  render();
}

function camShot() {
  const v = cam.video;
  const ws = S.ws;
  if (cam.busy || !v.videoWidth || !ws || ws.readyState !== 1 || ws.bufferedAmount > 200000) return;
  const w = 320;
  const h = Math.min(320, Math.max(120, Math.round((320 * v.videoHeight) / v.videoWidth / 2) * 2));
  cam.canvas.width = w;
  cam.canvas.height = h;
  cam.canvas.getContext('2d').drawImage(v, 0, 0, w, h);
  cam.busy = true;
  cam.canvas.toBlob(async (b) => {
    cam.busy = false;
    if (!b || b.size > 56000 || !S.camOn || !S.ws || S.ws.readyState !== 1) return;
    const jpeg = new Uint8Array(await b.arrayBuffer());
    if (S.camOn && S.ws && S.ws.readyState === 1) S.ws.send(cameraFrame(jpeg));
  }, 'image/jpeg', 0.55);
}

export function camStop() {
  clearInterval(cam.timer);
  cam.timer = 0;
  if (cam.stream) for (const t of cam.stream.getTracks()) t.stop();
  cam.stream = null;
  if (cam.video) { cam.video.srcObject = null; cam.video.remove(); }
  const wasOn = S.camOn;
  S.camOn = false;
  if (wasOn && isOpen()) S.ws.send(cameraFrame(null));
  render();
}

// ---- other listeners' cameras ----

const peers = new Map();

export function peerCam(p) {
  if (p.id === S.myId || !S.running) return;
  let t = peers.get(p.id);
  if (!p.jpeg) {
    if (t) { t.el.remove(); if (t.url) URL.revokeObjectURL(t.url); peers.delete(p.id); render(); }
    return;
  }
  if (!t) {
    const el = document.createElement('div');
    el.className = 'pic peer';
    const img = document.createElement('img');
    img.alt = '';
    const tag = document.createElement('span');
    tag.className = 'tag';
    el.append(img, tag);
    $('peers').appendChild(el);
    t = { el, img, tag, url: '' };
    peers.set(p.id, t);
    render();
  }
  t.tag.textContent = p.name || 'Listener';
  const url = URL.createObjectURL(new Blob([p.jpeg], { type: 'image/jpeg' }));
  const old = t.url;
  t.url = url;
  t.img.onload = () => { if (old) URL.revokeObjectURL(old); };
  t.img.src = url;
}

export function dropPeers() {
  for (const t of peers.values()) { t.el.remove(); if (t.url) URL.revokeObjectURL(t.url); }
  peers.clear();
  render();
}

export const peerCount = () => peers.size;

// ---- drawing ----

export function renderTalk() {
  const now = performance.now();
  const talk = $('talk');
  const allowed = S.talkOK && !(S.musicOn && !S.talkPlay);
  talk.hidden = !allowed;
  let label, meLabel;
  if (now < mic.whyUntil) {
    label = ENV.HTTPS ? 'No mic in this browser' : 'Talk needs the online link';
    meLabel = 'Talk needs the online link';
  } else if (S.hostMuted) {
    label = 'Muted by studio';
  }
  if (!label || S.hostMuted) {
    let l, m;
    if (S.musicOn && S.talkPlay && !S.talkNow) { l = 'Tap to talk'; m = 'Tap to talk'; }
    else if (S.musicOn && S.talkNow && micOpen()) { l = 'Speak now'; m = 'Speak now \u00b7 tap to stop'; }
    else if (S.musicOn && S.talkNow) { l = 'Opening mic…'; m = 'Opening mic…'; }
    else if (!S.talkArmed) { l = 'Talk'; m = 'Unmute'; }
    else if (micOpen()) { l = 'Mute'; m = 'Mute'; }
    else { l = 'Mic paused'; m = 'Unmute'; }
    if (!label) label = l;
    meLabel = m;
  }
  setText(talk, label);
  talk.classList.toggle('on', micOpen());
  talk.classList.toggle('now', S.musicOn && S.talkPlay && !S.talkNow);
  const mb = $('meMute');
  mb.hidden = !allowed;
  setText(mb, meLabel);
  mb.classList.toggle('off', !S.musicOn && !micOpen());
  mb.classList.toggle('talknow', S.talkNow);
  $('micWrap').hidden = ENV.IOS || !S.talkArmed || mic.count < 1;
  const c = $('cam');
  c.hidden = !S.camOK;
  setText(c, S.camOn ? 'Camera on' : 'Camera');
  c.classList.toggle('on', S.camOn);
  $('camInvite').hidden = !(S.scrOn && S.scamOn && S.camOK && !S.camOn && !cam.inviteOff);
}

export function wireTalk() {
  $('talk').addEventListener('click', talkTap);
  $('meMute').addEventListener('click', talkTap);
  $('micSel').addEventListener('change', pickMic);
  $('cam').addEventListener('click', () => (S.camOn ? camStop() : camStart()));
  $('camInvite').addEventListener('click', () => { cam.inviteOff = true; camStart(); });
}

// The first tap on the round button arms Talk at once: browsers allow the microphone only
// after a tap. Only that tap: a restart at a new rate, or another control that starts the
// sound, never opens the microphone by itself.
function onStart(orb) {
  if (H.onStartPictures) H.onStartPictures();
  if (orb && S.talkOK && !S.talkArmed && !S.talkTried && canCapture()) {
    S.talkArmed = true;
    if (!S.musicOn) openMic();
  }
}

function onStop() {
  camStop();
  if (H.screenOff) H.screenOff();
  dropPeers();
  S.talkArmed = false;
  S.talkNow = false;
  closeMic();
}

Object.assign(H, { peerCount, syncMic, talkState, renderTalk, closeMic, camStop, peerCam, dropPeers, onStart, onStop,
  micAsking: () => mic.asking, resetInvite: () => { cam.inviteOff = false; }, camVideo: () => cam.video,
  micDiag: () => (mic.stream ? (mic.stream.getAudioTracks()[0] || {}).label + ' ' + (mic.opening ? 'opening' : 'open') : 'closed') });
