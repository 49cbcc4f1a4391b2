// Headless Debian chromium driven by playwright-core. Never a downloaded browser.
import { chromium } from 'playwright-core';

export const CHROMIUM = process.env.RV_CHROMIUM || '/usr/bin/chromium';

// The flags every test needs on this closed machine; without the background-networking
// ones chromium floods the network with refused connections.
export const BASE_FLAGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

// Fake microphone and camera; pass a WAV to play it as the microphone.
export function mediaFlags(wav) {
  const f = ['--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream'];
  if (wav) f.push(`--use-file-for-fake-audio-capture=${wav}`);
  return f;
}

// launch({ args, audible }) → { browser, close }. Playwright gives every launch a fresh
// temporary profile. audible: play into the private PulseAudio daemon (PULSE_SERVER)
// instead of muting. executablePath: another way to start Chromium (a wrapper script).
export async function launch({ args = [], audible = false, env = {}, executablePath = CHROMIUM } = {}) {
  const browser = await chromium.launch({
    executablePath,
    headless: true,
    args: [...BASE_FLAGS, ...args],
    ignoreDefaultArgs: audible ? ['--mute-audio'] : [],
    env: { ...process.env, ...env },
    timeout: 30000,
  });
  return {
    browser,
    async close() {
      await browser.close().catch(() => {});
    },
  };
}

// Collects the text frames a page's WebSockets receive, per socket URL.
export function recordSockets(page) {
  const sockets = [];
  page.on('websocket', (ws) => {
    const entry = { url: ws.url(), received: [], sent: [], closed: false };
    sockets.push(entry);
    ws.on('framereceived', (f) => entry.received.push(f.payload));
    ws.on('framesent', (f) => entry.sent.push(f.payload));
    ws.on('close', () => { entry.closed = true; });
  });
  return sockets;
}

// Polls fn until it returns a truthy value, at most ms; returns that value or throws.
export async function waitUntil(fn, ms = 10000, what = 'condition') {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}
