// The sound engine on the page: starting and stopping, the worklet and the classic engine,
// sound blocks in, AAC decoding, formats, latency levels with Auto, lip sync, meters, the
// level ring and the song position.
import { S, H, ENV, $, store, setText } from './state.mjs';
import { RuvoPlayerCore, MODES } from './player.mjs';
import { workletSource } from './worklet.mjs';
import { AutoLevel, nextGapPeak } from './auto.mjs';
import { sentQuality as askFor, chooseQuality, audioSpecificConfig, aacChunkMicros, AAC_RATES, NOTE_AAC_FAILED,
  soundDelayFigure } from './quality.mjs';
import { soundHeader, aacPackets, packF32Block, F_AAC } from './wire.mjs';
import { clock, levelDb, meterShare, readout } from './fmt.mjs';
import { musicLipTarget, lipSend } from './lip.mjs';
import { render, send } from './ui.mjs';

let ctx = null;
let node = null;          // the worklet node
let loading = false;      // the worklet is loading: blocks are dropped
let classic = null;       // { core, proc, n }
let musicOut = null;      // where the player connects
let el = null;            // the hidden media element of "el=1"
let silent = null;        // the looping silent clip
let lastArrive = -1;
let gapPeak = 0;
let rep = { fill: 0, drops: 0, skips: 0, pl: 0, pr: 0, flags: 0, sec: 0, pen: 0 };
let startedAt = 0;
let lastSent = '';
let lipSent = 0;
let duckSent = 1;
let aac = null;           // { dec, rate, ts, flags, pos }
const auto = new AutoLevel();
const peaks = { l: 0, r: 0 };

export const audioCtx = () => ctx;
export const ctxRunning = () => !!ctx && ctx.state === 'running';

export function browserAac() {
  return typeof AudioDecoder === 'function' && typeof EncodedAudioChunk === 'function';
}

export function aacPossible() {
  return S.studioAac && browserAac();
}

export function sentQuality() {
  return askFor(S.quality, S.upslow, aacPossible());
}

// force: send even when unchanged (the connection opened, or a hello came).
export function sendQuality(force) {
  const q = sentQuality();
  if (!force && q === lastSent) return;
  if (send({ type: 'format', value: q })) lastSent = q;
}

export function setQuality(want) {
  const r = chooseQuality(S.quality, want, S.studioAac, browserAac());
  S.qNote = r.note;
  if (r.changed) {
    S.quality = r.quality;
    store.set('ruvostream.quality', r.quality);
    dropAac();
    sendQuality(false);
  }
  render();
}

function workletOptions() {
  return { rate: S.rate, target: MODES[S.level].target, ...ENV.NET, mono: S.mono };
}

export function setLevel(lv, soft, rebuild) {
  if (lv === S.level && !rebuild) return;
  S.level = lv;
  if (S.running) {
    if (node) node.port.postMessage({ t: 'cfg', target: MODES[lv].target, soft: !!soft });
    else if (classic && !soft) buildClassic();
    else if (classic) classic.core.setTarget(MODES[lv].target, true);
  }
  render();
}

export function chooseMode(m) {
  S.mode = m;
  store.set('ruvostream.mode2', String(m));
  auto.reset();
  if (m === 3) setLevel(S.level, true, true);
  else setLevel(m, false, true);
}

// ---- start and stop ----

function audioSession(type) {
  if (ENV.RAWMIC) return;
  try { if (navigator.audioSession) navigator.audioSession.type = type; } catch (e) { /* not offered */ }
}

function silentClip() {
  if (silent) return silent;
  const n = 8000;
  const b = new Uint8Array(44 + n);
  const dv = new DataView(b.buffer);
  const s = (at, t) => { for (let i = 0; i < t.length; i++) b[at + i] = t.charCodeAt(i); };
  s(0, 'RIFF'); dv.setUint32(4, 36 + n, true); s(8, 'WAVEfmt '); dv.setUint32(16, 16, true);
  dv.setUint16(20, 1, true); dv.setUint16(22, 1, true); dv.setUint32(24, 8000, true); dv.setUint32(28, 8000, true);
  dv.setUint16(32, 1, true); dv.setUint16(34, 8, true); s(36, 'data'); dv.setUint32(40, n, true);
  b.fill(128, 44);
  silent = new Audio(URL.createObjectURL(new Blob([b], { type: 'audio/wav' })));
  silent.loop = true;
  return silent;
}

export function nudge() {
  if (!ctx) return;
  ctx.resume().catch(() => {});
  silentClip().play().catch(() => {});
}

function makeMusicOut() {
  musicOut = ctx.destination;
  if (!ENV.EL) return;
  try {
    const dest = ctx.createMediaStreamDestination();
    if (!el) { el = document.createElement('audio'); el.playsInline = true; el.hidden = true; document.body.appendChild(el); }
    el.srcObject = dest.stream;
    el.play().catch(() => {});
    musicOut = dest;
  } catch (e) {
    musicOut = ctx.destination;
  }
}

// how: 'orb' (the round button), 'tap' (another control that needs the sound) or 'restart'
// (a new studio rate: no tap, so nothing that needs one runs again).
export function start(how = 'tap') {
  audioSession('playback');
  try {
    ctx = new AudioContext({ sampleRate: S.rate, latencyHint: 'interactive' });
  } catch (e) {
    ctx = new AudioContext({ latencyHint: 'interactive' });
  }
  makeMusicOut();
  rep = { fill: 0, drops: 0, skips: 0, pl: 0, pr: 0, flags: 0, sec: 0, pen: 0 };
  gapPeak = 0;
  lastArrive = -1;
  lipSent = 0;
  duckSent = 1;
  startedAt = performance.now();
  S.running = true;
  if (ENV.SECURE && ctx.audioWorklet && typeof AudioWorkletNode === 'function') startWorklet();
  else buildClassic();
  nudge();
  try { if (navigator.wakeLock) navigator.wakeLock.request('screen').catch(() => {}); } catch (e) { /* no wake lock */ }
  render();
  if (how !== 'restart' && H.onStart) H.onStart(how === 'orb');
}

async function startWorklet() {
  const my = ctx;
  loading = true;
  try {
    const url = URL.createObjectURL(new Blob([workletSource()], { type: 'application/javascript' }));
    await my.audioWorklet.addModule(url);
    URL.revokeObjectURL(url);
    if (my !== ctx || !S.running) return;
    node = new AudioWorkletNode(my, 'ruvo-player', { numberOfInputs: 0, numberOfOutputs: 1,
      outputChannelCount: [2], processorOptions: workletOptions() });
    node.port.onmessage = (e) => {
      rep = e.data;
      peaks.l = Math.max(peaks.l, rep.pl);
      peaks.r = Math.max(peaks.r, rep.pr);
    };
    if (H.micAsking && H.micAsking()) node.port.postMessage({ t: 'cfg', hush: true });
    node.connect(musicOut);
    loading = false;
  } catch (e) {
    loading = false;
    if (my === ctx && S.running) buildClassic();
  }
}

function buildClassic() {
  if (classic) { classic.proc.disconnect(); classic.proc.onaudioprocess = null; }
  const n = Math.max(2048, MODES[S.level].block);
  const core = new RuvoPlayerCore({ ...workletOptions(), classic: true });
  const proc = ctx.createScriptProcessor(n, 0, 2);
  proc.onaudioprocess = (e) => {
    const b = e.outputBuffer;
    core.process(b.getChannelData(0), b.getChannelData(1), b.length, performance.now() / 1000);
    const r = core.report();
    rep = r;
    peaks.l = Math.max(peaks.l, r.pl);
    peaks.r = Math.max(peaks.r, r.pr);
  };
  proc.connect(musicOut);
  classic = { core, proc, n };
}

export function stop() {
  if (H.onStop) H.onStop();
  if (node) { node.disconnect(); node.port.onmessage = null; node = null; }
  if (classic) { classic.proc.disconnect(); classic.proc.onaudioprocess = null; classic = null; }
  dropAac();
  if (ctx) ctx.close().catch(() => {});
  ctx = null;
  loading = false;
  S.running = false;
  if (silent) silent.pause();
  peaks.l = 0; peaks.r = 0;
  render();
}

// A new sample rate from a hello: the player is rebuilt at it; Talk stays armed.
export function restartAudio() {
  const armed = S.talkArmed;
  if (H.closeMic) H.closeMic();
  if (node) { node.disconnect(); node = null; }
  if (classic) { classic.proc.disconnect(); classic = null; }
  dropAac();
  if (ctx) ctx.close().catch(() => {});
  ctx = null;
  S.running = false;
  start('restart');
  S.talkArmed = armed;
  let tries = 0;
  const t = setInterval(() => {
    if (!ctx || ctx.state === 'running' || ++tries >= 20) { clearInterval(t); return; }
    nudge();
  }, 250);
  const once = () => { nudge(); removeEventListener('pointerdown', once, true); removeEventListener('keydown', once, true); };
  addEventListener('pointerdown', once, true);
  addEventListener('keydown', once, true);
}

export function orbTap() {
  if (S.running && ctx && ctx.state !== 'running') { nudge(); return; }
  if (S.running) stop(); else start('orb');
}

// ---- sound blocks ----

export function soundBlock(u8) {
  const now = performance.now();
  if (lastArrive >= 0) {
    const wait = now - lastArrive;
    if (classic) classic.core.settle(now / 1000);
    gapPeak = nextGapPeak(gapPeak, wait);
  }
  lastArrive = now;
  const h = soundHeader(u8);
  if (!h) return;
  S.lastBlockAt = now;
  S.lastFlags = h.flags;
  if (!S.running || loading) return;
  if (h.flags & F_AAC) decodeAac(u8, h);
  else ingest(u8);
}

function ingest(u8) {
  if (node) {
    const b = u8.byteOffset === 0 && u8.byteLength === u8.buffer.byteLength ? u8.buffer : u8.slice().buffer;
    node.port.postMessage({ t: 'a', b }, [b]);
  } else if (classic) {
    classic.core.gap = gapPeak / 1000;
    classic.core.ingest(u8, performance.now() / 1000);
  }
}

function dropAac() {
  if (aac) { try { aac.dec.close(); } catch (e) { /* already closed */ } }
  aac = null;
}

function aacFailed() {
  dropAac();
  S.quality = 's16';
  store.set('ruvostream.quality', 's16');
  S.qNote = NOTE_AAC_FAILED;
  sendQuality(false);
  render();
}

function decodeAac(u8, h) {
  if (!browserAac() || !AAC_RATES.includes(S.rate)) return;
  if (!aac || aac.rate !== S.rate || aac.dec.state !== 'configured') {
    dropAac();
    try {
      const dec = new AudioDecoder({
        output: (f) => {
          const n = f.numberOfFrames;
          const L = new Float32Array(n), R = new Float32Array(n);
          f.copyTo(L, { planeIndex: 0, format: 'f32-planar' });
          f.copyTo(R, { planeIndex: f.numberOfChannels > 1 ? 1 : 0, format: 'f32-planar' });
          f.close();
          if (aac && S.running) ingest(packF32Block(L, R, aac.flags & 3, aac.pos));
        },
        error: () => aacFailed(),
      });
      dec.configure({ codec: 'mp4a.40.2', sampleRate: S.rate, numberOfChannels: 2, description: audioSpecificConfig(S.rate) });
      aac = { dec, rate: S.rate, ts: 0, flags: 0, pos: 0 };
    } catch (e) {
      aacFailed();
      return;
    }
  }
  aac.flags = h.flags;
  aac.pos = h.pos;
  const dur = aacChunkMicros(S.rate);
  for (const p of aacPackets(u8)) {
    try {
      aac.dec.decode(new EncodedAudioChunk({ type: 'key', timestamp: aac.ts, duration: dur, data: p }));
    } catch (e) {
      aacFailed();
      return;
    }
    aac.ts += dur;
  }
}

// ---- Auto, duck, lip sync ----

function autoCheck() {
  const lv = auto.check({ mode: S.mode, listening: S.running, drops: rep.drops,
    flowing: performance.now() - S.lastBlockAt < 400, gapPeak, level: S.level });
  if (lv != null) setLevel(lv, true, false);
}

export function autoState() {
  return { level: MODES[S.level].name, drops: rep.drops, gapMs: Math.round(gapPeak),
    penaltyMs: Math.round(((rep.pen || 0) / S.rate) * 1000) };
}

export function setDuck(on) {
  const v = on ? 0.15 : 1;
  if (v === duckSent || !node) return;
  duckSent = v;
  node.port.postMessage({ t: 'cfg', duck: v });
}

export function setHush(on) {
  if (node) node.port.postMessage({ t: 'cfg', hush: !!on });
}

export function setMono(on) {
  S.mono = on;
  store.set('ruvostream.mono', on ? '1' : '0');
  if (node) node.port.postMessage({ t: 'cfg', mono: on });
  if (classic) classic.core.mono = on;
  render();
}

function lipStep() {
  if (!node) return;
  const cam = H.camAge ? H.camAge() : null;
  const want = musicLipTarget(S.musicOn, cam, performance.now(), soundDelayMs() - lipSent * 1000);
  if (lipSend(lipSent, want)) {
    lipSent = want;
    node.port.postMessage({ t: 'lip', v: want });
  }
}

export function soundDelayMs() {
  if (!S.running || !ctx || performance.now() - S.lastBlockAt > 500) return 0;
  const n = node ? 128 : classic ? classic.n : 128;
  return soundDelayFigure(rep.fill, n, S.rate, (ctx.outputLatency || 0) + (ctx.baseLatency || 0), !!(S.lastFlags & F_AAC));
}

// ---- meters, ring and position ----

const meter = { l: { db: -90, hold: -90, holdAt: 0, hist: [] }, r: { db: -90, hold: -90, holdAt: 0, hist: [] } };

export function meterFrame(now) {
  const live = S.running && now - S.lastBlockAt < 400;
  for (const [k, peak] of [['l', peaks.l], ['r', peaks.r]]) {
    const m = meter[k];
    if (!live) { m.db = -90; m.hold = -90; }
    else {
      const db = levelDb(peak);
      m.db = Math.max(db, m.db - 1.4);
      if (db >= m.hold) { m.hold = db; m.holdAt = now; } else if (now - m.holdAt > 1400) m.hold -= 1.5;
    }
    m.hist.push(meterShare(m.db));
    if (m.hist.length > 48) m.hist.shift();
    const K = k.toUpperCase();
    const share = meterShare(m.db);
    $('m' + K).style.clipPath = `inset(0 ${(100 - share * 100).toFixed(1)}% 0 0)`;
    const hold = $('h' + K);
    const hs = meterShare(m.hold);
    hold.style.left = `calc(${(hs * 100).toFixed(1)}% - 2px)`;
    hold.style.visibility = m.hold > -60 ? 'visible' : 'hidden';
    hold.classList.toggle('clip', m.hold >= -0.1);
    const t = readout(m.hold);
    const d = $('d' + K);
    setText(d, t);
  }
  peaks.l = 0; peaks.r = 0;
  drawRing(live && ctxRunning());
}

function drawRing(live) {
  const c = $('ring');
  const dpr = Math.min(3, window.devicePixelRatio || 1);
  const size = c.clientWidth;
  if (!size) return;
  if (c.width !== Math.round(size * dpr)) { c.width = Math.round(size * dpr); c.height = Math.round(size * dpr); }
  const g = c.getContext('2d');
  g.setTransform(dpr, 0, 0, dpr, 0, 0);
  g.clearRect(0, 0, size, size);
  const r0 = 0.31 * size + 12;
  const span = size / 2 - r0 - 2;
  g.lineCap = 'round';
  g.lineWidth = Math.max(2, size / 150);
  const cx = size / 2;
  for (const [side, hist] of [[-1, meter.l.hist], [1, meter.r.hist]]) {
    for (let i = 0; i < 48; i++) {
      const lv = hist[hist.length - 1 - i] || 0;
      const a = -Math.PI / 2 + side * ((i + 0.5) / 48) * Math.PI;
      const len = 2 + lv * span;
      g.strokeStyle = live && lv > 0.02 ? `rgba(56,232,208,${0.35 + 0.65 * lv})` : 'rgba(220,231,242,0.08)';
      g.beginPath();
      g.moveTo(cx + Math.cos(a) * r0, cx + Math.sin(a) * r0);
      g.lineTo(cx + Math.cos(a) * (r0 + len), cx + Math.sin(a) * (r0 + len));
      g.stroke();
    }
  }
}

// The song position and the hidden figures, every 250 ms.
export function positionTick(now) {
  if (!S.running) return;
  const suspended = !!ctx && ctx.state !== 'running';
  const live = now - S.lastBlockAt < 400 && !suspended;
  const known = !!(rep.flags & 2);
  const lat = ctx ? (ctx.outputLatency || 0) + (ctx.baseLatency || 0) : 0;
  const t = known ? rep.sec - lat : (now - startedAt) / 1000;
  const big = suspended ? '\u25B6' : live || known ? clock(t) : '–';
  const b = $('big');
  setText(b, big);
  b.classList.toggle('long', big.length > 5);
  const vt = $('viewTime');
  setText(vt, big);
  const cap = suspended ? 'tap to resume' : live ? (known ? 'song position' : 'listening') : known ? 'stopped' : 'waiting for audio';
  setText($('cap'), cap);
  $('sSnd').textContent = Math.round(soundDelayMs()) + 'ms';
  const n = node ? 128 : classic ? classic.n : 128;
  $('sBuf').textContent = Math.round(((rep.fill + n) / S.rate) * 1000) + 'ms';
  $('sNet').textContent = S.rtt == null ? '–' : Math.max(0.1, S.rtt / 2).toFixed(1) + 'ms';
}

function diagTick() {
  let box = $('diag');
  if (!box) { box = document.createElement('div'); box.id = 'diag'; document.body.appendChild(box); }
  const lines = [
    `ctx ${ctx ? ctx.state : 'none'} ${ctx ? ctx.sampleRate : '-'} Hz out ${ctx ? ((ctx.outputLatency || 0) * 1000).toFixed(1) : '-'} base ${ctx ? ((ctx.baseLatency || 0) * 1000).toFixed(1) : '-'} ms`,
    `stream ${S.rate} Hz format ${sentQuality()}${S.upslow ? ' SLOW' : ''} mono ${S.mono} out ${ENV.EL ? 'media element' : 'web audio'}`,
    `engine ${node ? 'worklet' : classic ? 'classic' : 'none'} level ${MODES[S.level].name} fill ${Math.round(rep.fill)} drops ${rep.drops} skips ${rep.skips} gap ${Math.round(gapPeak)} ms`,
    `session ${navigator.audioSession ? navigator.audioSession.type + '/' + navigator.audioSession.state : '-'}`,
    `mic ${H.micDiag ? H.micDiag() : '-'} armed ${S.talkArmed}`,
    `webrtc ${H.callDiag ? H.callDiag() : 'DISABLED'} ios ${ENV.IOS} music ${S.musicOn}`,
    `peaks ${meter.l.db.toFixed(1)} ${meter.r.db.toFixed(1)} dB`,
    navigator.userAgent,
  ];
  box.textContent = lines.join('\n');
}

export function wireSound() {
  $('orb').addEventListener('click', orbTap);
  $('mono').addEventListener('click', () => setMono(!S.mono));
  for (const b of $('mode').children) b.addEventListener('click', () => chooseMode(Number(b.dataset.v)));
  for (const b of $('quality').children) b.addEventListener('click', () => setQuality(b.dataset.v));
  if (S.mode !== 3) S.level = S.mode;
  setInterval(autoCheck, 2000);
  setInterval(lipStep, 500);
  if (ENV.DIAG) setInterval(diagTick, 500);
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState !== 'visible' || !S.running) return;
    if (ctx) ctx.resume().catch(() => {});
    if (classic) classic.core.rebuf = true;
  });
}

Object.assign(H, { soundBlock, sendQuality, sentQuality, aacPossible, restartAudio, audioCtx, ctxRunning,
  autoState, setDuck, setHush, startAudio: () => start('tap'), stopAudio: stop, nudge, soundDelayMs, musicOut: () => musicOut });
