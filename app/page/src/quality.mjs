// The sound format: what the listener chose, what is asked of the studio, and AAC set-up.

export const QUALITIES = ['f32', 's24', 's16', 'aac'];
export const AAC_RATES = [96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000];

export const NOTE_AAC_RATE = 'AAC is not available at this session’s sample rate. 16-bit is the lightest option.';
export const NOTE_AAC_BROWSER = 'This browser cannot play AAC. 16-bit is the lightest option here.';
export const NOTE_AAC_FAILED = 'This browser could not play AAC, so it switched to 16-bit.';

export function storedQuality(v) {
  return QUALITIES.includes(v) ? v : 'f32';
}

export function storedMode(v) {
  return v === '0' || v === '1' || v === '2' ? Number(v) : 3;
}

// The format asked of the studio: during a slow upload the large formats shrink.
export function sentQuality(choice, upslow, aacOK) {
  if (upslow && (choice === 'f32' || choice === 's24')) return aacOK ? 'aac' : 's16';
  return choice;
}

// A choice made by the listener: { quality, note, changed }.
export function chooseQuality(current, want, studioAac, browserAac) {
  if (want === 'aac' && !(studioAac && browserAac)) {
    return { quality: current, note: browserAac ? NOTE_AAC_RATE : NOTE_AAC_BROWSER, changed: false };
  }
  return { quality: want, note: '', changed: true };
}

// The decoder's two-byte AudioSpecificConfig: AAC-LC, the rate's index, two channels.
// Null when the rate has no index.
export function audioSpecificConfig(rate) {
  const idx = AAC_RATES.indexOf(rate);
  if (idx < 0) return null;
  return new Uint8Array([(2 << 3) | (idx >> 1), ((idx & 1) << 7) | (2 << 3)]);
}

export function aacChunkMicros(rate) {
  return Math.round((1024 / rate) * 1e6);
}

// What AAC adds to the delay, in frames. Counted from the start of its frame of 1024, a sample
// leaves the studio three frames later: its own frame fills, the encoder's look-ahead waits
// for the next one, and the decoder's first frame is priming that plays as silence, so the
// sample comes one packet later than its frame. The decoded frame lands in the player whole;
// the player's smoothed fill already counts half of it. The same for every sample.
export const AAC_CODEC_FRAMES = 3 * 1024 - 512;

// The "Sound delay" figure in ms: from a block's arrival to the speaker, and for AAC from the
// studio's sound to the speaker, so that it is the delay the listener hears. fill: the
// smoothed frames waiting in the player; n: the player's output block; latency: the audio
// context's output and base latencies in seconds; aac: the newest block was AAC.
export function soundDelayFigure(fill, n, rate, latency, aac) {
  return ((fill + n + (aac ? AAC_CODEC_FRAMES : 0)) / rate) * 1000 + latency * 1000;
}
