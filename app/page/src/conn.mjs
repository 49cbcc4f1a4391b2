// Connection rules of the page as small pure steps: reconnecting, the call's attempts, the
// password answer, received chat lines and the upload conversation.

export function reconnectDelay({ needPw, full }) {
  if (needPw) return null;
  return full ? 5000 : 800;
}

export function nextRtt(rtt, d) {
  return rtt == null ? d : 0.8 * rtt + 0.2 * d;
}

export function rtcPossible(base, hasPeerConnection, search) {
  return base.startsWith('/s/') && !!hasPeerConnection && !/(^|[?&])nortc=1(&|$)/.test(search || '');
}

export const RTC_MAX_TRIES = 5;

// s: { possible, exists, open, tries, ios, musicOn }
export function rtcMayStart(s) {
  return s.possible && !s.exists && s.open && s.tries < RTC_MAX_TRIES && !(s.ios && s.musicOn);
}

// The studio's password answer. A wrong hash that came from storage is removed there; one
// from a meeting link's fragment is only dropped from memory.
export function passwordAnswer(wrong, pkFrom) {
  return { clearPk: !!wrong, removeStored: !!wrong && pkFrom === 'storage' };
}

// What a received "chat" is: a studio file, a studio line, another listener's line, or the
// echo of the listener's own line (no `from`: the studio is signed out), already shown.
export function chatKind(m) {
  if (m.file && typeof m.file === 'object') return 'file';
  if (m.from === 'studio') return 'studio';
  if (m.from === undefined || m.from === null) return 'echo';
  return 'listener';
}

export const UPLOAD_MAX = 209715200;
export const UPLOAD_SLICE = 49152;
export const UPLOAD_HIGH_WATER = 524288;

export function uploadCheck(size) {
  if (size > UPLOAD_MAX) return 'Larger than 200 MB, so it was not sent.';
  if (size === 0) return 'That file is empty.';
  return '';
}

// The upload conversation. step(event) answers what to do: { start, progress, done, fail,
// close }. Events: { t: 'msg', m } with a parsed message, { t: 'close' }.
export class UploadTalk {
  constructor(size) {
    this.size = size;
    this.started = false;
    this.over = false;
  }

  step(ev) {
    if (this.over) return {};
    if (ev.t === 'close') {
      this.over = true;
      return { fail: 'The transfer was interrupted. Try again.' };
    }
    const m = ev.m;
    if (!m || m.type !== 'file') return {};
    if (typeof m.error === 'string' && m.error) {
      this.over = true;
      return { fail: m.error, close: true };
    }
    if (m.done) {
      this.over = true;
      return { done: true };
    }
    const out = {};
    if (m.ready && !this.started) {
      this.started = true;
      out.start = true;
    }
    if (typeof m.got === 'number') out.progress = Math.min(1, m.got / this.size);
    return out;
  }
}
