// The document's controls: drawing (`render`), the status tick's pill and hint, chat, names,
// reactions, the A/B strip, the password card, the session timer and files in chat. Every
// text from outside is set as text, never as markup.
import { S, H, ENV, $, store, setText } from './state.mjs';
import { badge, rateText, listenerCount, whoLine, cutBanner, clock, fileSize } from './fmt.mjs';
import { passwordHash } from './sha256.mjs';
import { passwordAnswer } from './conn.mjs';
import { pillText, hintText } from './status.mjs';

const LVL = ['Low', 'Med', 'High'];

export function isOpen() {
  return !!S.ws && S.ws.readyState === 1;
}

export function send(obj) {
  if (!isOpen()) return false;
  S.ws.send(JSON.stringify(obj));
  return true;
}

function show(e, on) {
  if (e && e.hidden === on) e.hidden = !on;
}

export function render() {
  $('orb').classList.toggle('on', S.running);
  show($('idle'), !S.running);
  show($('live'), S.running);
  $('mono').classList.toggle('on', S.mono);
  for (const b of $('quality').children) {
    b.classList.toggle('on', b.dataset.v === S.quality);
    if (b.dataset.v === 'aac') b.classList.toggle('off', !H.aacPossible());
  }
  for (const b of $('mode').children) {
    b.classList.toggle('on', Number(b.dataset.v) === S.mode);
    if (b.dataset.v === '3') setText(b, S.mode === 3 ? `Auto \u00b7 ${LVL[S.level]}` : 'Auto');
  }
  const bt = badge(S.unread);
  const chip = $('chat');
  if (chip.dataset.badge !== bt) {
    chip.dataset.badge = bt;
    chip.textContent = 'Chat';
    if (bt) {
      const s = document.createElement('span');
      s.className = 'badge';
      s.textContent = bt;
      chip.appendChild(s);
    }
    chip.classList.toggle('unread', !!bt);
    $('chatFab').querySelector('.badge').textContent = bt;
  }
  show($('chatFab'), !chip.hidden && !S.sheetOpen && !S.docked);
  $('sheet').classList.toggle('open', S.sheetOpen || S.docked);
  const nb = $('nameBtn');
  nb.classList.toggle('empty', !S.name);
  setText($('nameT'), S.name || 'Add your name');
  if (H.renderTalk) H.renderTalk();
  if (H.renderPics) H.renderPics();
}

// The status tick's part of this page: pill, hint and rate figure.
export function statusTick(now) {
  const open = isOpen();
  const flowing = now - S.lastBlockAt < 400;
  const ctxRun = H.ctxRunning();
  const live = S.running && flowing && ctxRun;
  const pill = $('pill');
  pill.classList.toggle('live', live);
  const env = { open, flowing, live, sinceLoad: now - ENV.loadedAt, https: ENV.HTTPS, ios: ENV.IOS };
  setText($('pillT'), pillText({ ...S, ...env }));
  if (H.syncMic) H.syncMic(flowing && !!(S.lastFlags & 1));
  setText($('hint'), hintText({ ...S, ...env, micOpen: H.talkState ? H.talkState().micOpen : false }));
  const r = rateText(S.rate);
  const sr = $('sRate');
  if (sr.dataset.r !== String(S.rate)) {
    sr.dataset.r = String(S.rate);
    sr.textContent = r.num;
    const sm = document.createElement('small');
    sm.textContent = r.unit;
    sr.appendChild(sm);
  }
}

// ---- chat ----

function scrollEnd() {
  const m = $('msgs');
  m.scrollTop = m.scrollHeight;
}

function newMsg(own, from) {
  const e = $('empty');
  if (e) e.remove();
  const d = document.createElement('div');
  d.className = 'msg ' + (own ? 'me' : 'them');
  if (from) {
    const f = document.createElement('div');
    f.className = 'from';
    f.textContent = from;
    d.appendChild(f);
  }
  $('msgs').appendChild(d);
  return d;
}

export function addMsg(from, text, own) {
  const d = newMsg(own, own ? '' : from);
  const t = document.createElement('div');
  t.textContent = text;
  d.appendChild(t);
  scrollEnd();
  if (!own) {
    ping();
    if (!S.sheetOpen && !S.docked) {
      S.unread++;
      banner(from, cutBanner(text));
    }
    render();
  }
  return d;
}

// A studio file: a download link under its own name, and its size.
export function addFile(name, id, size) {
  const d = newMsg(false, 'Studio');
  const a = document.createElement('a');
  a.href = ENV.BASE + '/file/' + encodeURIComponent(id) + '/' + encodeURIComponent(name);
  a.download = name;
  a.target = '_blank';
  a.rel = 'noopener noreferrer';
  a.textContent = name;
  d.appendChild(a);
  const n = document.createElement('div');
  n.className = 'fnote';
  n.textContent = fileSize(size) + ' \u00b7 tap to download';
  d.appendChild(n);
  scrollEnd();
  if (!S.sheetOpen && !S.docked) {
    S.unread++;
    banner('Studio', '\u{1F4CE} ' + name);
  }
  render();
}

// The listener's own file line: { note(text), progress(share or null) }.
export function fileLine(name) {
  const d = newMsg(true, '');
  const t = document.createElement('div');
  t.textContent = name;
  const n = document.createElement('div');
  n.className = 'fnote';
  const bar = document.createElement('progress');
  bar.max = 1;
  bar.value = 0;
  d.append(t, n, bar);
  scrollEnd();
  return {
    note(text) { n.textContent = text; },
    progress(v) { if (v == null) bar.remove(); else bar.value = v; },
  };
}

function ping() {
  const ctx = H.audioCtx && H.audioCtx();
  if (!ctx || ctx.state !== 'running') return;
  const t = ctx.currentTime;
  const o = ctx.createOscillator();
  const g = ctx.createGain();
  o.type = 'sine';
  o.frequency.setValueAtTime(880, t);
  o.frequency.setValueAtTime(1320, t + 0.07);
  g.gain.setValueAtTime(0, t);
  g.gain.linearRampToValueAtTime(0.12, t + 0.01);
  g.gain.exponentialRampToValueAtTime(0.001, t + 0.25);
  o.connect(g).connect(ctx.destination);
  o.start(t);
  o.stop(t + 0.26);
}

let bannerTimer = 0;
export function banner(from, text) {
  setText($('bannerFrom'), from);
  setText($('bannerText'), text);
  show($('banner'), true);
  clearTimeout(bannerTimer);
  bannerTimer = setTimeout(() => show($('banner'), false), 5000);
}

export function openChat() {
  S.sheetOpen = true;
  S.unread = 0;
  render();
  scrollEnd();
}

export function closeChat() {
  S.sheetOpen = false;
  $('chatText').blur();
  render();
}

function sendChat() {
  const text = $('chatText').value.trim();
  if (!text || !isOpen()) return;
  setName($('chatName').value, false);
  send({ type: 'chat', text, name: S.name });
  addMsg('', text, true);
  $('chatText').value = '';
}

// ---- names ----

export function sendName() {
  if (S.name) send({ type: 'name', name: S.name });
}

export function setName(v, andSend = true) {
  S.name = String(v || '').trim().slice(0, 24);
  store.set('ruvostream.name', S.name);
  $('chatName').value = S.name;
  if (andSend) sendName();
  render();
}

// ---- reactions ----

let lastReact = -1e9;
export function floatReact(e, name) {
  const f = document.createElement('div');
  f.className = 'float';
  f.style.left = (15 + Math.random() * 70) + '%';
  f.textContent = e;
  const s = document.createElement('small');
  s.textContent = name || '';
  f.appendChild(s);
  $('floats').appendChild(f);
  setTimeout(() => f.remove(), 2700);
}

function toggleReacts(open) {
  const r = $('reacts');
  show(r, open);
  if (open) r.querySelector('button').focus();
}

// ---- A/B ----

export function showAB(ab) {
  if (!ab || typeof ab !== 'object') return;
  S.abReady = !!ab.ready;
  if (!S.abReady) { show($('abBar'), false); return; }
  S.abSet = true;
  const lbl = $('abLbl');
  lbl.textContent = '';
  const b = document.createElement('b');
  b.textContent = ab.b ? 'B' : 'A';
  lbl.appendChild(b);
  let rest = ab.b ? ' \u00b7 Reference' : ' \u00b7 Studio mix';
  if (ab.b && ab.name) rest += ' \u2014 ' + ab.name;
  lbl.appendChild(document.createTextNode(rest));
  for (const btn of $('abSeg').children) {
    const on = (btn.dataset.b === '1') === !!ab.b;
    btn.classList.toggle('on', on);
    btn.setAttribute('aria-pressed', on ? 'true' : 'false');
  }
  show($('abSeg'), !!ab.client);
  show($('abBar'), true);
}

// ---- password ----

export function askPassword(wrong) {
  S.needPw = true;
  const a = passwordAnswer(wrong, S.pkFrom);
  if (a.removeStored) store.del(ENV.PK_KEY);
  if (a.clearPk) { S.pk = ''; S.pkFrom = ''; }
  const note = $('pwNote');
  note.textContent = wrong ? 'That password didn’t work. Try again.' : 'This session has a password. Ask the studio for it.';
  note.classList.toggle('wrong', !!wrong);
  if (H.screenClose) H.screenClose();
  show($('pwAsk'), true);
  setTimeout(() => $('pwIn').focus(), 50);
}

function submitPassword() {
  const v = $('pwIn').value;
  if (!v) { $('pwIn').focus(); return; }
  S.pk = passwordHash(v);
  S.pkFrom = 'storage';
  store.set(ENV.PK_KEY, S.pk);
  $('pwIn').value = '';
  show($('pwAsk'), false);
  S.needPw = false;
  if (!S.ws) H.connect();
  if (H.screenReopen) H.screenReopen();
}

// ---- session timer ----

export function paintTimer() {
  if (S.sessionStart == null) return;
  setText($('timer'), '\u23F1 ' + clock((Date.now() - S.sessionStart) / 1000));
  show($('timer'), true);
}

export function people(m) {
  setText($('people'), listenerCount(Number(m.count) || 0));
  setText($('who'), whoLine(m.names));
  if (typeof m.since === 'number') S.sessionStart = Date.now() - m.since * 1000;
  paintTimer();
}

// ---- report ----

async function reportProblem(ev) {
  ev.preventDefault();
  let v = {};
  try { v = await window.rvVoiceState(); } catch (e) { /* diagnostics are optional */ }
  const rt = v.rttMs != null ? Math.round(v.rttMs) : S.rtt != null ? Math.round(S.rtt) : '?';
  const body = ['What happened:', '', '', '', '---',
    'Browser: ' + navigator.userAgent,
    'Page: ' + location.host + ENV.BASE,
    'Voice over WebRTC: ' + (v.webrtc ? 'yes' : 'no'),
    'Pictures over WebRTC: ' + (v.videoOnCall ? 'yes' : 'no'),
    'Round trip: ' + rt + (rt === '?' ? '' : ' ms'),
    'Time: ' + new Date().toLocaleString()].join('\n');
  location.href = 'mailto:' + ENV.SUPPORT_MAIL + '?subject=' + encodeURIComponent('RuvoStream: a problem in a session')
    + '&body=' + encodeURIComponent(body);
}

// ---- wiring ----

export function wireUi() {
  $('help').href = ENV.HELP_URL;
  $('report').addEventListener('click', reportProblem);
  $('chatName').value = S.name;
  $('chat').addEventListener('click', openChat);
  $('chatFab').addEventListener('click', openChat);
  $('chatClose').addEventListener('click', closeChat);
  $('banner').addEventListener('click', () => { show($('banner'), false); openChat(); });
  $('chatForm').addEventListener('submit', (e) => { e.preventDefault(); sendChat(); });
  $('chatName').addEventListener('change', () => setName($('chatName').value));
  document.addEventListener('pointerdown', (e) => {
    const t = e.target;
    if (S.sheetOpen && !S.docked && !$('sheet').contains(t) && !$('chatFab').contains(t) && !$('banner').contains(t)) closeChat();
    if (!$('reacts').hidden && !$('reacts').contains(t) && !$('reactFab').contains(t)) toggleReacts(false);
  });
  const dock = window.matchMedia('(min-width: 1200px) and (min-height: 620px)');
  const onDock = () => {
    S.docked = dock.matches;
    document.body.classList.toggle('dock', S.docked);
    if (S.docked) { S.sheetOpen = true; S.unread = 0; } else S.sheetOpen = false;
    render();
  };
  dock.addEventListener('change', onDock);
  S.docked = dock.matches;
  document.body.classList.toggle('dock', S.docked);
  if (S.docked) S.sheetOpen = true;

  $('nameBtn').addEventListener('click', () => {
    $('nameIn').value = S.name;
    show($('nameAsk'), true);
    setTimeout(() => $('nameIn').focus(), 50);
  });
  $('nameForm').addEventListener('submit', (e) => { e.preventDefault(); setName($('nameIn').value); show($('nameAsk'), false); });
  $('nameCancel').addEventListener('click', () => show($('nameAsk'), false));
  $('nameAsk').addEventListener('click', (e) => { if (e.target === $('nameAsk')) show($('nameAsk'), false); });

  $('reactFab').addEventListener('click', () => toggleReacts($('reacts').hidden));
  for (const b of $('reacts').children) {
    b.addEventListener('click', () => {
      const now = performance.now();
      if (isOpen() && now - lastReact >= 600) {
        lastReact = now;
        send({ type: 'react', e: b.textContent });
        floatReact(b.textContent, 'You');
      }
      toggleReacts(false);
    });
  }
  document.addEventListener('keydown', (e) => { if (e.key === 'Escape') toggleReacts(false); });

  for (const b of $('abSeg').children) {
    b.addEventListener('click', () => send({ type: 'ab', b: b.dataset.b === '1' }));
  }
  $('pwForm').addEventListener('submit', (e) => { e.preventDefault(); submitPassword(); });

  $('clip').addEventListener('click', () => { if (!H.sending()) $('filePick').click(); });
  $('filePick').addEventListener('change', () => {
    const f = $('filePick').files[0];
    $('filePick').value = '';
    if (f) H.sendFile(f);
  });
  setInterval(paintTimer, 1000);
}

H.render = render;
