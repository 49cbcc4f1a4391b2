// Addressing computed once at load: the path prefix, the query of live connections and the
// session password hash with where it came from.
import { passwordHash } from './sha256.mjs';

// The page's path without its last segment: "" from the app, "/s/<id>" through the relay.
export function basePath(pathname) {
  const at = pathname.lastIndexOf('/');
  return at > 0 ? pathname.slice(0, at) : '';
}

export function viewerId(random = Math.random) {
  let s = '';
  for (let i = 0; i < 10; i++) s += Math.floor(random() * 36).toString(36);
  return s;
}

export function makeVQ0(search, id) {
  return (search || '?') + '&v=' + id;
}

export function pkKey(host, base) {
  return 'ruvostream.pk:' + host + base;
}

// The meeting code in a link's fragment ("mk=" after "#" or "&"), or null.
export function meetingCode(hash) {
  const m = /[#&]mk=([a-z0-9]{6,20})(?:&|$)/.exec(hash || '');
  return m ? m[1] : null;
}

// { pk, from }: a meeting code in the fragment wins over the stored hash.
export function initialPk(hash, stored) {
  const code = meetingCode(hash);
  if (code) return { pk: passwordHash(code), from: 'link' };
  if (/^[0-9a-f]{64}$/.test(stored || '')) return { pk: stored, from: 'storage' };
  return { pk: '', from: '' };
}

export function connQuery(vq0, pk) {
  return pk ? vq0 + '&pk=' + pk : vq0;
}

export function querySwitch(search, name) {
  return new URLSearchParams(search || '').get(name);
}
