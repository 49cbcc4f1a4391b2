// Page-wide state shared by the main script's parts, the page's environment read once at
// load, and `H`, the table through which the parts call each other (they refer to one another
// in a circle: drawing, sound, connections, talk and pictures).
import { basePath, makeVQ0, viewerId, pkKey, initialPk, querySwitch } from './address.mjs';
import { storedMode, storedQuality } from './quality.mjs';
import { netConstants } from './player.mjs';

export const H = {};

export function $(id) {
  return document.getElementById(id);
}

// Sets an element's text when the page's own (English) text for it changed; the language
// script may have translated what is shown, so the shown text is not compared.
export function setText(e, t) {
  if (e && e.rvText !== t) {
    e.rvText = t;
    e.textContent = t;
  }
}

// Storage that behaves as empty when the browser has none or refuses it.
export const store = {
  get(k) { try { return localStorage.getItem(k); } catch (e) { return null; } },
  set(k, v) { try { localStorage.setItem(k, v); } catch (e) { /* ignored */ } },
  del(k) { try { localStorage.removeItem(k); } catch (e) { /* ignored */ } },
};

const search = location.search;
const ua = navigator.userAgent || '';

export const ENV = {
  BASE: basePath(location.pathname),
  VQ0: makeVQ0(search, viewerId()),
  search,
  HTTPS: location.protocol === 'https:',
  SECURE: !!window.isSecureContext,
  IOS: /iPhone|iPad|iPod/.test(ua) || (navigator.platform === 'MacIntel' && navigator.maxTouchPoints > 1)
    || querySwitch(search, 'ios') === '1',
  DIAG: querySwitch(search, 'diag') === '1',
  NORTC: querySwitch(search, 'nortc') === '1',
  RAWMIC: querySwitch(search, 'rawmic') === '1',
  EL: querySwitch(search, 'el') === '1',
  HELP_URL: 'https://ruvostream.com/help',
  SUPPORT_MAIL: 'support@ruvostream.com',
  loadedAt: performance.now(),
};
ENV.NET = netConstants(ENV.HTTPS);
ENV.PK_KEY = pkKey(location.host, ENV.BASE);

const pk0 = initialPk(location.hash, store.get(ENV.PK_KEY));

export const S = {
  running: false, ws: null, rate: 48000,
  quality: storedQuality(store.get('ruvostream.quality')),
  mode: storedMode(store.get('ruvostream.mode2')), level: 0,
  mono: store.get('ruvostream.mono') === '1',
  talkOK: false, talkPlay: true, musicOn: false, talkArmed: false, talkNow: false, talkTried: false,
  hostMuted: false, locked: false, abReady: false, abSet: false,
  screenOK: false, scrOn: false, shotOn: false, scamOn: false, camOK: false, camOn: false,
  needPw: false, sessionFull: false, myId: -1, unread: 0,
  qNote: '', micNote: '', camNote: '',
  pk: pk0.pk, pkFrom: pk0.from,
  studioAac: false, upslow: false, helloCount: 0, rtt: null,
  lastBlockAt: -1e9, lastFlags: 0, sheetOpen: false, docked: false,
  sessionStart: null, name: store.get('ruvostream.name') || '',
};
