// The page's connections: the main WebSocket with its messages and reconnects, and the upload
// connection for each file sent. URLs are built from the page's own location, so the same
// page works from the app and through the relay.
import { S, H, ENV, $, store } from './state.mjs';
import { connQuery } from './address.mjs';
import { reconnectDelay, nextRtt, chatKind, uploadCheck, UploadTalk, UPLOAD_SLICE, UPLOAD_HIGH_WATER } from './conn.mjs';
import { peerCam } from './wire.mjs';
import { fileSize } from './fmt.mjs';
import { render, addMsg, addFile, sendName, showAB, askPassword, people, floatReact, fileLine, isOpen, send } from './ui.mjs';

function wsBase() {
  return (ENV.HTTPS ? 'wss://' : 'ws://') + location.host + ENV.BASE;
}

export function wsUrl(path, withPk = true) {
  return wsBase() + path + (withPk ? connQuery(ENV.VQ0, S.pk) : ENV.VQ0);
}

let reconnectTimer = 0;
let pingTimer = 0;

export function connect() {
  clearTimeout(reconnectTimer);
  if (S.ws) return;
  let ws;
  try {
    ws = new WebSocket(wsUrl('/ws3'));
  } catch (e) {
    scheduleReconnect();
    return;
  }
  ws.binaryType = 'arraybuffer';
  S.ws = ws;
  ws.onopen = () => {
    if (S.ws !== ws) return;
    H.sendQuality(true);
    if (window.parent !== window) {
      try { window.parent.postMessage({ ruvostream: 'up' }, '*'); } catch (e) { /* no parent */ }
    }
    clearInterval(pingTimer);
    pingTimer = setInterval(() => send({ type: 'ping', t: Math.round(performance.now()) }), 1000);
    render();
  };
  ws.onmessage = (ev) => {
    if (S.ws !== ws) return;
    if (typeof ev.data === 'string') onText(ev.data);
    else onBinary(new Uint8Array(ev.data));
  };
  ws.onerror = () => { try { ws.close(); } catch (e) { /* closing anyway */ } };
  ws.onclose = () => {
    if (S.ws !== ws) return;
    S.ws = null;
    S.rtt = null;
    clearInterval(pingTimer);
    if (H.rtcEnd) H.rtcEnd(false, true);
    if (H.dropPeers) H.dropPeers();
    scheduleReconnect();
    render();
  };
}

function scheduleReconnect() {
  const d = reconnectDelay({ needPw: S.needPw, full: S.sessionFull });
  if (d != null) reconnectTimer = setTimeout(connect, d);
}

function onBinary(u8) {
  if (u8.byteLength >= 9 && u8[0] === 0x50 && u8[1] === 0x43 && u8[2] === 0x41 && u8[3] === 0x4d) {
    const p = peerCam(u8);
    if (p) { if (H.peerCam) H.peerCam(p); return; }
  }
  H.soundBlock(u8);
}

function onText(text) {
  let m;
  try { m = JSON.parse(text); } catch (e) { return; }
  if (!m || typeof m !== 'object') return;
  switch (m.type) {
    case 'hello': hello(m); break;
    case 'chat': chat(m); break;
    case 'talkplay': S.talkPlay = !!m.on; render(); break;
    case 'muted': S.hostMuted = !!m.on; render(); break;
    case 'view': if (m.show && H.autoShow) H.autoShow(); break;
    case 'people': people(m); break;
    case 'full': S.sessionFull = true; render(); break;
    case 'react': if (typeof m.e === 'string') floatReact(m.e, typeof m.name === 'string' ? m.name : ''); break;
    case 'password': askPassword(!!m.wrong); break;
    case 'ab': showAB(m); break;
    case 'upslow': if (S.upslow !== !!m.on) { S.upslow = !!m.on; H.sendQuality(false); } break;
    case 'screen': if (H.screenMsgCall) H.screenMsgCall(m); break;
    case 'rtc-answer': if (H.rtcAnswer) H.rtcAnswer(m); break;
    case 'rtc-down': if (H.rtcDown) H.rtcDown(); break;
    case 'ping': if (typeof m.t === 'number') S.rtt = nextRtt(S.rtt, performance.now() - m.t); break;
    default: break;
  }
}

function chat(m) {
  const text = typeof m.text === 'string' ? m.text : '';
  switch (chatKind(m)) {
    case 'file': addFile(text, String(m.file.id ?? ''), Number(m.file.size) || 0); break;
    case 'studio': addMsg('Studio', text, false); break;
    case 'listener': addMsg(typeof m.name === 'string' && m.name ? m.name : 'Listener', text, false); break;
    default: break; // the echo of the listener's own line, already shown
  }
}

function hello(m) {
  S.sessionFull = false;
  S.helloCount++;
  $('reactFab').hidden = false;
  if (typeof m.you === 'number') S.myId = m.you;
  sendName();
  S.talkOK = m.talk === true;
  S.locked = !!m.locked;
  S.view = m.view === 'camera' ? 'camera' : 'screen';
  S.camOK = m.cam === true;
  if ('shot' in m || 'scam' in m) {
    S.shotOn = m.shot === true;
    S.scamOn = m.scam === true;
  } else {
    S.shotOn = m.screen === true && S.view === 'screen';
    S.scamOn = m.screen === true && S.view === 'camera';
  }
  if (!S.camOK && S.camOn && H.camStop) H.camStop();
  S.talkPlay = m.talkplay !== false;
  S.studioAac = m.aac === true;
  if (S.quality === 'aac' && !H.aacPossible()) {
    S.quality = 'f32';
    store.set('ruvostream.quality', 'f32');
  }
  const was = S.screenOK;
  S.screenOK = m.screen === true;
  if (H.sharingChanged) H.sharingChanged(was, S.helloCount === 1);
  const rate = Math.round(Number(m.rate));
  if (rate > 0 && rate !== S.rate) {
    S.rate = rate;
    if (S.running) H.restartAudio();
  }
  // The studio may have taken a default format before this hello: ask again.
  H.sendQuality(true);
  if ('ab' in m) showAB(m.ab);
  if (H.rtcStart && !(ENV.IOS && S.musicOn)) H.rtcStart();
  render();
}

// ---- uploads ----

let sendingNow = false;
export function sending() {
  return sendingNow;
}

export function sendFile(file) {
  if (sendingNow) return;
  const line = fileLine(file.name);
  const bad = uploadCheck(file.size);
  if (bad) { line.note(bad); line.progress(null); return; }
  const size = fileSize(file.size);
  line.note(size + ' \u00b7 sending…');
  const q = (ENV.search || '?') + (ENV.search && ENV.search !== '?' ? '&pk=' : 'pk=') + S.pk;
  let ws;
  try {
    ws = new WebSocket(wsBase() + '/ws3/up' + q);
  } catch (e) {
    line.note('Could not reach the studio.');
    line.progress(null);
    return;
  }
  sendingNow = true;
  $('clip').disabled = true;
  const talk = new UploadTalk(file.size);
  const finish = (text, ok) => {
    if (!sendingNow) return;
    sendingNow = false;
    $('clip').disabled = false;
    line.note(ok ? size + ' \u00b7 sent to the studio' : text);
    line.progress(null);
  };
  const act = (a) => {
    if (a.fail) { finish(a.fail, false); if (a.close) ws.close(); }
    if (a.done) { finish('', true); ws.close(); }
    if (a.progress != null && sendingNow) {
      line.note(size + ' \u00b7 sending ' + Math.floor(a.progress * 100) + '%');
      line.progress(a.progress);
    }
    if (a.start) pump(ws, file);
  };
  ws.binaryType = 'arraybuffer';
  ws.onopen = () => {
    const who = $('chatName').value.trim();
    S.name = who.slice(0, 24);
    store.set('ruvostream.name', S.name);
    ws.send(JSON.stringify({ type: 'file', name: file.name, size: file.size, who }));
  };
  ws.onmessage = (ev) => {
    if (typeof ev.data !== 'string') return;
    let m;
    try { m = JSON.parse(ev.data); } catch (e) { return; }
    act(talk.step({ t: 'msg', m }));
  };
  ws.onclose = () => act(talk.step({ t: 'close' }));
}

async function pump(ws, file) {
  for (let at = 0; at < file.size && ws.readyState === 1; at += UPLOAD_SLICE) {
    while (ws.bufferedAmount > UPLOAD_HIGH_WATER && ws.readyState === 1) {
      await new Promise((r) => setTimeout(r, 30));
    }
    const buf = await file.slice(at, at + UPLOAD_SLICE).arrayBuffer();
    if (ws.readyState !== 1) return;
    ws.send(buf);
  }
}

H.connect = connect;
H.sendFile = sendFile;
H.sending = sending;
H.isOpen = isOpen;
