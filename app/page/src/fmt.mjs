// Small texts the page shows: clocks, sizes, badges and the rate figure.

export function clock(sec) {
  const s = Math.max(0, Math.floor(sec));
  const h = Math.floor(s / 3600), m = Math.floor((s % 3600) / 60), r = s % 60;
  const two = (x) => String(x).padStart(2, '0');
  return h > 0 ? `${h}:${two(m)}:${two(r)}` : `${m}:${two(r)}`;
}

export function fileSize(n) {
  if (n < 1024) return n + ' bytes';
  if (n < 1048576) return Math.round(n / 1024) + ' KB';
  return (n / 1048576).toFixed(1) + ' MB';
}

export function badge(unread) {
  return unread <= 0 ? '' : unread > 9 ? '9+' : String(unread);
}

// { num, unit } for the rate figure: 48 kHz, 44.1 kHz.
export function rateText(rate) {
  const k = rate / 1000;
  return { num: Number.isInteger(k) ? String(k) : k.toFixed(1), unit: 'kHz' };
}

export function listenerCount(count) {
  return count > 1 ? `\u00b7 ${count} listening` : '';
}

export function whoLine(names) {
  if (!Array.isArray(names) || names.length <= 1) return '';
  return 'Here: ' + names.map((n) => (n ? String(n) : 'Guest')).join(', ');
}

export function cutBanner(text) {
  const a = Array.from(String(text));
  return a.length > 140 ? a.slice(0, 140).join('') + '…' : a.join('');
}

export function levelDb(peak) {
  return peak > 1e-5 ? 20 * Math.log10(peak) : -90;
}

export function meterShare(db) {
  return Math.min(1, Math.max(0, (db + 60) / 60));
}

export function readout(db) {
  return db <= -60 ? '–∞' : Math.min(0, db).toFixed(1);
}
