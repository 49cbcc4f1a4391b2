// Byte layouts of the listener connections: sound blocks, picture frames and peer camera
// frames in; talk and camera frames out. Readers take a byte array and answer null when the
// bytes are not a whole message of their kind.
import { RuvoPlayerCore } from './player.mjs';

export const F_PLAYING = 0x1;
export const F_POSITION = 0x2;
export const F_S24 = 0x100;
export const F_S16 = 0x200;
export const F_AAC = 0x400;
export const F_SWITCH = 0x800;

function view(u8) {
  return new DataView(u8.buffer, u8.byteOffset, u8.byteLength);
}

function ascii(u8, at, n) {
  let s = '';
  for (let i = 0; i < n; i++) s += String.fromCharCode(u8[at + i]);
  return s;
}

// Sound block header: { counter, flags, pos, format } or null when shorter than 16 bytes.
export function soundHeader(u8) {
  if (u8.byteLength < 16) return null;
  const dv = view(u8);
  const flags = dv.getUint32(4, true);
  const format = flags & F_AAC ? 'aac' : flags & F_S16 ? 's16' : flags & F_S24 ? 's24' : 'f32';
  return { counter: dv.getUint32(0, true), flags, pos: dv.getFloat64(8, true), format };
}

// The left and right samples of an uncompressed block.
export function soundSamples(u8) {
  const n = RuvoPlayerCore.frameCount(u8);
  const L = new Float32Array(n), R = new Float32Array(n);
  if (n) RuvoPlayerCore.decodeInto(u8, L, R, 0x7fffffff, 0);
  return { L, R };
}

// The AAC packets of an AAC block: [u16 length][bytes] pairs from byte 16; a length that runs
// past the end stops the list.
export function aacPackets(u8) {
  const out = [];
  let p = 16;
  while (p + 2 <= u8.byteLength) {
    const n = u8[p] | (u8[p + 1] << 8);
    if (p + 2 + n > u8.byteLength) break;
    out.push(u8.subarray(p + 2, p + 2 + n));
    p += 2 + n;
  }
  return out;
}

// A 32-bit float block from planar samples (the AAC decoder's output is played this way).
export function packF32Block(L, R, flags, pos, counter = 0) {
  const n = L.length;
  const u8 = new Uint8Array(16 + n * 8);
  const dv = view(u8);
  dv.setUint32(0, counter >>> 0, true);
  dv.setUint32(4, flags >>> 0, true);
  dv.setFloat64(8, pos, true);
  for (let i = 0, p = 16; i < n; i++, p += 8) {
    dv.setFloat32(p, L[i], true);
    dv.setFloat32(p + 4, R[i], true);
  }
  return u8;
}

// A peer camera frame: "PCAM", u32 owner, u8 name length L, name, then a JPEG or nothing.
// Sound blocks reach the page on the same connection and their frame counter may happen to
// spell "PCAM", so the frame must also fit: exactly 9 + L bytes (camera off) or a JPEG start.
export function peerCam(u8) {
  if (u8.byteLength < 9 || ascii(u8, 0, 4) !== 'PCAM') return null;
  const len = u8[8];
  if (len > 60) return null;
  const end = 9 + len;
  const off = u8.byteLength === end;
  if (!off && !(u8.byteLength >= end + 2 && u8[end] === 0xff && u8[end + 1] === 0xd8)) return null;
  const name = new TextDecoder().decode(u8.subarray(9, end));
  return { id: view(u8).getUint32(4, true), name, jpeg: off ? null : u8.subarray(end) };
}

// A picture frame header: { key, h264, light, ch, w, h, stamp | tiles count, body offset 8 }.
export function pictureHeader(u8) {
  if (u8.byteLength < 8) return null;
  const dv = view(u8);
  const f = u8[0];
  return {
    key: !!(f & 1), h264: !!(f & 4), light: !!(f & 8), ch: u8[1] & 1,
    w: dv.getUint16(2, true), h: dv.getUint16(4, true), count: dv.getUint16(6, true),
  };
}

// The JPEG tiles of a tile picture; null when a tile runs past the end.
export function pictureTiles(u8) {
  const hdr = pictureHeader(u8);
  if (!hdr || hdr.h264) return null;
  const dv = view(u8);
  const tiles = [];
  let p = 8;
  for (let i = 0; i < hdr.count; i++) {
    if (p + 12 > u8.byteLength) return null;
    const len = dv.getUint32(p + 8, true);
    if (p + 12 + len > u8.byteLength) return null;
    tiles.push({ x: dv.getUint16(p, true), y: dv.getUint16(p + 2, true),
      w: dv.getUint16(p + 4, true), h: dv.getUint16(p + 6, true),
      jpeg: u8.subarray(p + 12, p + 12 + len) });
    p += 12 + len;
  }
  return tiles;
}

// The decoder codec string of an H.264 key picture: "avc1." and the three bytes after the
// sequence parameter set's NAL header, or null when it holds none.
export function h264Codec(au) {
  for (let i = 0; i + 7 < au.byteLength; i++) {
    if (au[i] === 0 && au[i + 1] === 0 && au[i + 2] === 0 && au[i + 3] === 1 && (au[i + 4] & 0x1f) === 7) {
      const hex = (b) => b.toString(16).padStart(2, '0');
      return 'avc1.' + hex(au[i + 5]) + hex(au[i + 6]) + hex(au[i + 7]);
    }
  }
  return null;
}

// Talk frame: "TALK", u32 rate, 16-bit samples of tanh(x * gain) * 32767.
export function talkFrame(samples, rate, gain) {
  const u8 = new Uint8Array(8 + samples.length * 2);
  const dv = view(u8);
  u8.set([84, 65, 76, 75]);
  dv.setUint32(4, Math.round(rate) >>> 0, true);
  for (let i = 0; i < samples.length; i++) {
    dv.setInt16(8 + i * 2, Math.round(Math.tanh(samples[i] * gain) * 32767), true);
  }
  return u8;
}

// Camera frame: "VIDE" and a JPEG, or "VIDE" alone when the camera goes off.
export function cameraFrame(jpeg) {
  const u8 = new Uint8Array(4 + (jpeg ? jpeg.byteLength : 0));
  u8.set([86, 73, 68, 69]);
  if (jpeg) u8.set(jpeg, 4);
  return u8;
}
