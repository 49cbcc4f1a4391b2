// The studio's pictures on their own connection: opening and closing, JPEG tiles and H.264,
// their show timing, the waiting notes, the layout of all picture tiles and full screen.
import { S, H, ENV, $, setText } from './state.mjs';
import { pictureHeader, pictureTiles, h264Codec } from './wire.mjs';
import { Arrivals, LateCushion, pictureAge } from './timing.mjs';
import { connQuery } from './address.mjs';
import { render } from './ui.mjs';

const pic = {
  ws: null, reconnect: 0, h264: null, h264Errors: 0, probe: null,
  dec: [null, null], codec: ['', ''], arrivals: new Arrivals(), late: new LateCushion(),
  queue: Promise.resolve(), lastDue: 0, shareAt: -1e9, pendingShow: false,
  ageArrive: null, ageShown: null, ageAt: -1e9, camAge: null, camAgeAt: -1e9, full: null,
};

const canvasOf = (ch) => $(ch ? 'scr1' : 'scr');
const waitOf = (ch) => $(ch ? 'wait1' : 'wait0');

function hideWait(ch) {
  const w = waitOf(ch);
  if (!w.hidden) w.hidden = true;
}

function showWaits() {
  for (const ch of [0, 1]) {
    const w = waitOf(ch);
    w.textContent = ch ? 'Waiting for the studio’s camera…' : 'Waiting for the studio’s screen…';
    w.hidden = false;
  }
}

// ---- opening and closing ----

function probeH264() {
  if (pic.probe) return pic.probe;
  pic.probe = (async () => {
    if (!ENV.SECURE || typeof VideoDecoder !== 'function') return false;
    try {
      const r = await VideoDecoder.isConfigSupported({ codec: 'avc1.4d0028', optimizeForLatency: true });
      return !!r.supported;
    } catch (e) {
      return false;
    }
  })();
  return pic.probe;
}

export async function screenConnect() {
  if (!S.scrOn) return;
  if (H.videoOverCall && H.videoOverCall()) return;
  const h264 = pic.h264Errors < 3 && (await probeH264());
  // The call may have come up while the probe ran.
  if (!S.scrOn || pic.ws || (H.videoOverCall && H.videoOverCall())) return;
  pic.late.clear();
  pic.useH264 = h264;
  const url = (ENV.HTTPS ? 'wss://' : 'ws://') + location.host + ENV.BASE + '/ws3/screen'
    + connQuery(ENV.VQ0, S.pk) + (h264 ? '&h=1' : '');
  let ws;
  try { ws = new WebSocket(url); } catch (e) { return; }
  ws.binaryType = 'arraybuffer';
  pic.ws = ws;
  ws.onmessage = (ev) => {
    if (pic.ws !== ws) return;
    if (typeof ev.data === 'string') {
      let m;
      try { m = JSON.parse(ev.data); } catch (e) { return; }
      if (m && m.type === 'screen') screenMsg(m);
    } else frameArrived(new Uint8Array(ev.data));
  };
  ws.onclose = () => {
    if (pic.ws !== ws) return;
    pic.ws = null;
    if (S.scrOn && !S.needPw) pic.reconnect = setTimeout(screenConnect, 1000);
  };
}

// Closes the picture connection without giving up watching.
function screenClose() {
  clearTimeout(pic.reconnect);
  const ws = pic.ws;
  pic.ws = null;
  if (ws) ws.close();
  for (const ch of [0, 1]) dropDecoder(ch);
}

export function screenOff() {
  S.scrOn = false;
  screenClose();
  if (H.videoOff) H.videoOff();
  if (pic.full) endFull();
  render();
}

function startWatching() {
  if (!S.running) H.startAudio();
  S.scrOn = true;
  showWaits();
  screenConnect();
  render();
}

// The studio just began sharing: open the pictures now, or at the tap to listen.
export function autoShow() {
  pic.shareAt = performance.now();
  if (!S.running) { pic.pendingShow = true; return; }
  openAuto();
}

// A share that began before the tap to listen opens at the tap, however long ago it began.
function openAuto(atTap = false) {
  pic.pendingShow = false;
  if (S.scrOn || !S.screenOK || S.locked || (!atTap && performance.now() - pic.shareAt > 4000)) return;
  if (H.resetInvite) H.resetInvite();
  S.scrOn = true;
  showWaits();
  screenConnect();
  render();
}

function sharingChanged(was, first) {
  if (S.screenOK && first) autoShow();
  if (!S.screenOK && S.scrOn) screenOff();
}

export function screenMsg(m) {
  const ch = m.ch === 1 ? 1 : 0;
  const w = waitOf(ch);
  const st = Number(m.state) || 0;
  w.textContent = st === 3 ? 'Pictures paused for a moment so the sound stays smooth (the studio’s upload is busy).'
    : st === 1 ? (ch ? 'The studio still has to allow the camera on their computer.' : 'The studio still has to allow screen sharing on their computer.')
      : st === 2 ? 'The studio’s DAW window isn’t visible right now.'
        : ch ? 'Waiting for the studio’s camera…' : 'Waiting for the studio’s screen…';
  if (st !== 0) w.hidden = false;
}

// A picture of the call's video track for a channel; false when it could not be drawn.
function drawCallPicture(ch, v) {
  const c = canvasOf(ch);
  const w = v.videoWidth, h = v.videoHeight;
  if (c.width !== w || c.height !== h) { c.width = w; c.height = h; }
  try { c.getContext('2d').drawImage(v, 0, 0, w, h); } catch (e) { return false; }
  hideWait(ch);
  return true;
}

// ---- receiving ----

export function frameArrived(u8) {
  const now = performance.now();
  pic.arrivals.note(now);
  const h = pictureHeader(u8);
  if (!h) return;
  if (h.h264) {
    let delay;
    if (h.count !== 0) {
      delay = pic.late.delay(now, h.count);
      const age = pictureAge(Date.now(), h.count);
      if (age != null) {
        pic.ageArrive = pic.ageArrive == null ? age : pic.ageArrive + (age - pic.ageArrive) * 0.2;
        const shown = age + delay;
        pic.ageShown = pic.ageShown == null ? shown : pic.ageShown + (shown - pic.ageShown) * 0.2;
        pic.ageAt = now;
        if (h.ch === 1 && age < 3000) {
          pic.camAge = pic.camAge == null ? age + delay : pic.camAge + (age + delay - pic.camAge) * 0.1;
          pic.camAgeAt = now;
        }
      }
    } else delay = pic.arrivals.plainDelay();
    h264Frame(u8, h, now + delay);
    return;
  }
  const due = now + pic.arrivals.plainDelay();
  decodeFrame(u8, h, due);
}

function dropDecoder(ch) {
  const d = pic.dec[ch];
  pic.dec[ch] = null;
  pic.codec[ch] = '';
  if (d && d.state !== 'closed') { try { d.close(); } catch (e) { /* closed */ } }
}

function decoderError(ch) {
  dropDecoder(ch);
  pic.h264Errors++;
  if (pic.ws) pic.ws.close();
}

export function h264Frame(u8, h, due) {
  const ch = h.ch;
  const au = u8.subarray(8);
  if (h.key) {
    const codec = h264Codec(au);
    if (codec && (!pic.dec[ch] || pic.dec[ch].state === 'closed' || pic.codec[ch] !== codec)) {
      dropDecoder(ch);
      try {
        const d = new VideoDecoder({
          output: (f) => drawVideoFrame(ch, f),
          error: () => decoderError(ch),
        });
        d.configure({ codec, optimizeForLatency: true });
        pic.dec[ch] = d;
        pic.codec[ch] = codec;
      } catch (e) {
        decoderError(ch);
        return;
      }
    }
  }
  const d = pic.dec[ch];
  if (!d || d.state !== 'configured') return;
  if (d.decodeQueueSize > 10) {
    d.reset();
    d.configure({ codec: pic.codec[ch], optimizeForLatency: true });
    if (!h.key) return;
  }
  try {
    d.decode(new EncodedVideoChunk({ type: h.key ? 'key' : 'delta', timestamp: Math.round(due * 1000), data: au }));
  } catch (e) {
    dropDecoder(ch);
  }
}

function drawVideoFrame(ch, f) {
  const due = f.timestamp / 1000;
  const wait = Math.min(650, due - performance.now());
  const draw = () => {
    const c = canvasOf(ch);
    if (c.width !== f.displayWidth || c.height !== f.displayHeight) { c.width = f.displayWidth; c.height = f.displayHeight; }
    c.getContext('2d').drawImage(f, 0, 0, c.width, c.height);
    f.close();
    hideWait(ch);
  };
  if (wait > 1) setTimeout(draw, wait); else draw();
}

// JPEG tiles decode at once; pictures are drawn in arrival order, none before its due time.
export function decodeFrame(u8, h, due) {
  const tiles = pictureTiles(u8);
  if (!tiles) return;
  const bitmaps = Promise.all(tiles.map((t) => createImageBitmap(new Blob([t.jpeg], { type: 'image/jpeg' })).catch(() => null)));
  pic.queue = pic.queue.then(async () => {
    const bms = await bitmaps;
    const wait = due - performance.now();
    if (wait > 1) await new Promise((r) => setTimeout(r, Math.min(wait, 650)));
    const c = canvasOf(h.ch);
    if (c.width !== h.w || c.height !== h.h) {
      if (!h.key) { bms.forEach((b) => b && b.close()); return; }
      c.width = h.w;
      c.height = h.h;
    }
    const g = c.getContext('2d');
    // Tiles may be larger than 128 px (the studio camera sends one of up to 480): each is
    // drawn at its own size.
    tiles.forEach((t, i) => { const b = bms[i]; if (b) { g.drawImage(b, t.x, t.y); b.close(); } });
    hideWait(h.ch);
  });
}

// ---- layout ----

let swapped = false;

function renderPics() {
  const sb = $('screen');
  sb.hidden = !S.screenOK;
  setText(sb, S.scrOn ? 'Hide video' : S.shotOn ? 'Watch screen' : S.scamOn ? 'Watch camera' : 'Watch');
  const showScr = S.scrOn && S.shotOn;
  const showCam = S.scrOn && S.scamOn;
  $('pic0').hidden = !showScr;
  $('pic1').hidden = !showCam;
  const me = $('me');
  me.hidden = !S.camOn;
  const peers = $('peers').children.length;
  const pip = S.camOn && showCam && !showScr && peers === 0;
  me.classList.toggle('selfpip', pip);
  if (pip && me.parentNode !== $('pic1')) $('pic1').appendChild(me);
  if (!pip && me.parentNode !== $('pics')) $('pics').insertBefore(me, $('peers'));
  if (!pip || !S.camOn) swapped = false;
  $('pic1').classList.toggle('swapped', swapped);
  // With the screen up, the cameras form a row below it. The tiles keep the document's order
  // in every case: the studio camera, then the own camera, then the other listeners'.
  $('pics').classList.toggle('withscr', showScr);
  const any = showScr || showCam || S.camOn || peers > 0;
  $('pics').hidden = !any;
  $('main').classList.toggle('pics', any);
  if (pic.full && pic.full.hidden) endFull();
  fsLayout();
}

function toggleFull(el) {
  if (pic.full === el) { endFull(); return; }
  if (pic.full) endFull();
  pic.full = el;
  el.classList.add('full');
  fsLayout();
}

function endFull() {
  if (pic.full) pic.full.classList.remove('full');
  pic.full = null;
  fsLayout();
}

// While a picture fills the screen, every other visible tile is a small box along its
// bottom right edge.
export function fsLayout() {
  const tiles = [$('pic0'), $('pic1'), $('me'), ...$('peers').children];
  for (const t of tiles) {
    t.classList.remove('box');
    t.style.left = t.style.top = t.style.width = t.style.height = t.style.visibility = '';
  }
  if (!pic.full) return;
  const W = window.innerWidth, Hh = window.innerHeight;
  const w = Math.min(180, Math.max(96, W / 6)), h = 0.75 * w;
  let x = W - 14 - w;
  for (const t of tiles) {
    if (t === pic.full || t.hidden || pic.full.contains(t) || t.contains(pic.full)) continue;
    if (x < 8) break;
    t.classList.add('box');
    Object.assign(t.style, { left: x + 'px', top: (Hh - 14 - h) + 'px', width: w + 'px', height: h + 'px' });
    t.style.visibility = S.sheetOpen && !S.docked ? 'hidden' : '';
    x -= w + 8;
  }
}

function tileTap(t) {
  if (t.classList.contains('box')) { toggleFull(t); return; }
  if (t.id === 'me' || t.classList.contains('peer')) { if (pic.full === t) endFull(); return; }
  toggleFull(t);
}

// The picture age figure and the canvas shapes.
function ageTick() {
  const now = performance.now();
  const v = $('sVid');
  v.textContent = now - pic.ageAt < 3000 && pic.ageShown != null
    ? `${Math.round(pic.ageShown)}ms (${Math.round(pic.ageArrive)} arrive)` : '–';
  for (const ch of [0, 1]) {
    const c = canvasOf(ch);
    if (c.width > 16 && c.height > 9) c.style.aspectRatio = `${c.width} / ${c.height}`;
  }
}

export function wirePictures() {
  $('screen').addEventListener('click', () => {
    if (S.scrOn) screenOff(); else startWatching();
  });
  $('pics').addEventListener('click', (e) => {
    if (e.target.closest('button')) return;
    const t = e.target.closest('.pic');
    if (!t) return;
    // The own picture in the studio camera's corner, or the camera while swapped, swaps them.
    if ((t.id === 'me' && t.classList.contains('selfpip')) || (t.id === 'pic1' && swapped && !pic.full)) {
      swapped = !swapped;
      e.stopPropagation();
      renderPics();
      return;
    }
    tileTap(t);
  });
  for (const id of ['pic0', 'pic1']) {
    $(id).querySelector('.fsx').addEventListener('click', (e) => { e.stopPropagation(); endFull(); });
  }
  document.addEventListener('keydown', (e) => { if (e.key === 'Escape') endFull(); });
  window.addEventListener('resize', fsLayout);
  window.addEventListener('orientationchange', () => setTimeout(ageTick, 300));
  setInterval(ageTick, 1000);
}

Object.assign(H, {
  renderPics, screenOff, autoShow, sharingChanged, drawCallPicture,
  // The studio's picture states come on the main connection while the pictures use the call.
  screenMsgCall: (m) => { if (H.videoOnCall && H.videoOnCall()) screenMsg(m); },
  screenClose: () => screenClose(),
  screenReopen: () => { if (S.scrOn && !pic.ws) screenConnect(); },
  screenOpen: () => !!pic.ws,
  camAge: () => (pic.camAge == null ? null : { age: pic.camAge, at: pic.camAgeAt }),
  onStartPictures: () => { if (pic.pendingShow) openAuto(true); },
});
