// Chromium calls the relay's WebRTC port: ICE, DTLS and SRTP against the real peer, Opus
// both ways, and H.264 screen pictures that the browser decodes. Chromium gathers nothing over loopback alone, so the browser and the test peer
// run in a network namespace of their own with one veth pair (needs root and `ip`).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, writeFileSync, chmodSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const PEER = process.env.RV_RTC_ECHO_PEER;
const NS = `rvrtc${process.pid % 10000}`;
const VETH = `rv${process.pid % 10000}`;
const ADDR = '198.18.0.1';

function ip(...args) {
  execFileSync('ip', args, { stdio: 'ignore' });
}

function canRun() {
  if (!PEER || process.getuid?.() !== 0) return false;
  try {
    execFileSync('ip', ['netns', 'list'], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

function makeNamespace() {
  ip('netns', 'add', NS);
  ip('link', 'add', `${VETH}a`, 'type', 'veth', 'peer', 'name', `${VETH}b`);
  ip('link', 'set', `${VETH}b`, 'netns', NS);
  ip('netns', 'exec', NS, 'ip', 'addr', 'add', `${ADDR}/24`, 'dev', `${VETH}b`);
  ip('netns', 'exec', NS, 'ip', 'link', 'set', `${VETH}b`, 'up');
  ip('netns', 'exec', NS, 'ip', 'link', 'set', 'lo', 'up');
  ip('addr', 'add', '198.18.0.2/24', 'dev', `${VETH}a`);
  ip('link', 'set', `${VETH}a`, 'up');
  ip('netns', 'exec', NS, 'ip', 'route', 'add', 'default', 'via', '198.18.0.2');
}

function dropNamespace() {
  try { ip('netns', 'del', NS); } catch {}
  try { ip('link', 'del', `${VETH}a`); } catch {}
}

// The peer's standard output as lines, with a way to wait for one.
function lines(child) {
  const seen = [];
  let waiters = [];
  let buf = '';
  child.stdout.on('data', (d) => {
    buf += d.toString();
    let i;
    while ((i = buf.indexOf('\n')) >= 0) {
      seen.push(buf.slice(0, i).replace(/\r$/, ''));
      buf = buf.slice(i + 1);
      waiters = waiters.filter((w) => !w());
    }
  });
  return {
    seen,
    until(pred, ms, what) {
      return new Promise((resolve, reject) => {
        const check = () => {
          const hit = seen.find(pred);
          if (hit !== undefined) { clearTimeout(t); resolve(hit); return true; }
          return false;
        };
        const t = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), ms);
        if (!check()) waiters.push(check);
      });
    },
  };
}

test('chromium makes a call with the relay port, Opus both ways, pictures decoded', { skip: !canRun() && 'needs root, ip and the echo peer', timeout: 90000 }, async () => {
  const dir = mkdtempSync(join(tmpdir(), 'rv-rtc-'));
  const wrapper = join(dir, 'chromium-in-ns');
  writeFileSync(wrapper, `#!/bin/sh\nexec ip netns exec ${NS} /usr/bin/chromium "$@"\n`);
  chmodSync(wrapper, 0o755);
  process.env.RV_CHROMIUM = wrapper;
  const { launch } = await import('../e2e/lib/browser.mjs');

  dropNamespace();
  makeNamespace();
  let peer;
  let browser;
  try {
    const port = 23000 + (process.pid % 2000);
    // Two seconds of main-profile pictures, each access unit behind its delimiter.
    const h264 = join(dir, 'screen.h264');
    execFileSync('ffmpeg', ['-loglevel', 'error', '-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=30', '-t', '2',
      '-c:v', 'libx264', '-profile:v', 'main', '-pix_fmt', 'yuv420p', '-x264-params', 'aud=1:keyint=30:bframes=0',
      '-f', 'h264', h264]);
    peer = spawn('ip', ['netns', 'exec', NS, PEER, String(port), ADDR, h264], { stdio: ['pipe', 'pipe', 'inherit'] });
    const out = lines(peer);
    browser = await launch({ args: ['--allow-loopback-in-peer-connection'] });
    const page = await browser.browser.newPage();
    await page.goto('about:blank');
    const offer = await page.evaluate(async () => {
      const pc = new RTCPeerConnection();
      window.pc = pc;
      // A tone as the microphone, so no device permission is involved.
      const ctx = new AudioContext();
      const osc = ctx.createOscillator();
      const dest = ctx.createMediaStreamDestination();
      osc.connect(dest);
      osc.start();
      pc.addTransceiver(dest.stream.getAudioTracks()[0], { direction: 'sendrecv' });
      pc.addTransceiver('video', { direction: 'recvonly' });
      pc.addTransceiver('video', { direction: 'recvonly' });
      await pc.setLocalDescription(await pc.createOffer());
      await new Promise((r) => {
        if (pc.iceGatheringState === 'complete') return r();
        pc.onicegatheringstatechange = () => pc.iceGatheringState === 'complete' && r();
        setTimeout(r, 1500);
      });
      return pc.localDescription.sdp;
    });
    peer.stdin.write(offer.replace(/\r/g, '') + 'END\n');
    await out.until((l) => l === 'END', 10000, 'the answer');
    const end = out.seen.indexOf('END');
    const answer = out.seen.slice(0, end).join('\r\n') + '\r\n';
    assert.ok(!answer.startsWith('error'), answer);
    await page.evaluate(async (sdp) => {
      await window.pc.setRemoteDescription({ type: 'answer', sdp });
    }, answer);
    await out.until((l) => l === 'up', 15000, 'the call to come up');
    await out.until((l) => l === 'voice 50', 15000, 'fifty voice frames from the browser');
    const inbound = await page.evaluate(async () => {
      for (let i = 0; i < 100; i++) {
        const stats = await window.pc.getStats();
        for (const s of stats.values())
          if (s.type === 'inbound-rtp' && s.kind === 'audio' && s.packetsReceived > 20) return s.packetsReceived;
        await new Promise((r) => setTimeout(r, 100));
      }
      return 0;
    });
    assert.ok(inbound > 20, `the browser received ${inbound} voice packets`);
    const decoded = await page.evaluate(async () => {
      for (let i = 0; i < 100; i++) {
        const stats = await window.pc.getStats();
        for (const s of stats.values())
          if (s.type === 'inbound-rtp' && s.kind === 'video' && s.framesDecoded > 20) return s.framesDecoded;
        await new Promise((r) => setTimeout(r, 100));
      }
      return 0;
    });
    assert.ok(decoded > 20, `the browser decoded ${decoded} pictures`);
    assert.equal(await page.evaluate(() => window.pc.connectionState), 'connected');
  } finally {
    if (browser) await browser.close();
    if (peer) {
      peer.stdin.end('quit\n');
      await new Promise((r) => { peer.on('exit', r); setTimeout(r, 3000); });
      peer.kill();
    }
    dropNamespace();
    rmSync(dir, { recursive: true, force: true });
  }
});
