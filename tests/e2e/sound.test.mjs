// The studio's own sound sources heard by a real listener: the test host runs a
// DeviceSource through the ingest client (the test tone, or a player app captured from
// the test run's PulseAudio daemon), or the real talkback with the test microphone;
// Chromium plays the listener page into a null sink of its own and parec records it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { copyFileSync, rmSync } from 'node:fs';
import { power, recordWhen, rms } from './lib/audio.mjs';
import { launch, waitUntil } from './lib/browser.mjs';
import { startTestHost, testHostBuilt } from './lib/testhost.mjs';

const skip = !process.env.PULSE_SERVER ? 'no PulseAudio daemon (PULSE_SERVER)'
  : !testHostBuilt() ? 'test host not built' : false;



// The loudest stretch of `seconds` in steps of 0.1 s.
function loudest(buf, seconds) {
  const len = Math.floor(seconds * 48000) * 8, step = 4800 * 8;
  let best = buf.subarray(0, len), bestRms = -1;
  for (let at = 0; at + len <= buf.length; at += step) {
    const part = buf.subarray(at, at + len);
    const r = rms(part);
    if (r > bestRms) { best = part; bestRms = r; }
  }
  return best;
}


// A listener page playing into its own null sink; returns what it played.
async function listen(host, seconds) {
  const sink = `rvsound${process.pid}`;
  const mod = execFileSync('pactl', ['load-module', 'module-null-sink', `sink_name=${sink}`, 'rate=48000']).toString().trim();
  const { browser, close } = await launch({ audible: true, env: { PULSE_SINK: sink } });
  try {
    const page = await browser.newPage();
    await page.goto(`${host.origin}/`);
    await page.click('#orb');
    await waitUntil(async () => (await page.textContent('#pillT')) === 'Live', 10000, 'live');
    // What it plays, from the moment the source is heard.
    return await recordWhen(sink, seconds, (w) => rms(w) > 0.01, { what: 'the source' });
  } finally {
    await close();
    execFileSync('pactl', ['unload-module', mod]);
  }
}

// The tone's own frequency carries far more power than its neighbours a semitone off,
// which a wrong rate anywhere on the way would make it land on.
function assertPitch(buf, hz, what) {
  const p = power(buf, hz), low = power(buf, hz / 1.06), high = power(buf, hz * 1.06);
  assert.ok(rms(buf) > 0.02, `${what}: silent (rms ${rms(buf)})`);
  assert.ok(p > 50 * low && p > 50 * high, `${what}: ${hz} Hz ${p}, below ${low}, above ${high}`);
}

test('the test tone reaches a listener at 220 Hz', { skip }, async () => {
  const host = await startTestHost({ args: ['--source', 'fake'] });
  try {
    assert.ok(host.lines.includes('source fake 48000'), host.lines.join('\n'));
    const played = await listen(host, 4);
    assertPitch(loudest(played, 1), 220, 'tone');
  } finally {
    assert.equal((await host.stop()).code, 0);
  }
});

test("a player's WAV at 44.1 kHz, captured from the sound server, reaches a listener at its pitch", { skip }, async () => {
  // A player with a process name of this test's own, so no other test captures it.
  const player = `/tmp/rvplaye2e${process.pid}`;
  const wav = `/tmp/rvsound${process.pid}.wav`;
  copyFileSync('/usr/bin/pacat', player);
  execFileSync('chmod', ['+x', player]);
  execFileSync('sox', ['-q', '-n', '-r', '44100', '-c', '2', wav, 'synth', '30', 'sine', '330', 'vol', '0.5']);
  const proc = spawn(player, ['--device=voices', wav]);
  let host, hostPid;
  try {
    await waitUntil(() => execFileSync('pactl', ['list', 'sink-inputs']).toString().includes(`rvplaye2e${process.pid}`),
      5000, 'player stream');
    host = await startTestHost({ args: ['--source', `app:rvplaye2e${process.pid}`] });
    hostPid = host.proc.pid;
    const played = await listen(host, 2);
    assertPitch(loudest(played, 1), 330, 'player');
  } finally {
    if (host) assert.equal((await host.stop()).code, 0);
    proc.kill('SIGTERM');
    rmSync(player, { force: true });
    rmSync(wav, { force: true });
  }
  // Stopping the host put the player back and removed the capture sink.
  assert.ok(!execFileSync('pactl', ['list', 'short', 'modules']).toString().includes(`ruvostream_app_${hostPid}_`),
    'capture modules left behind');
});

test('the test microphone reaches listeners as 330 Hz beeps', { skip }, async () => {
  const host = await startTestHost({ args: ['--talkback'], env: { RUVOSTREAM_FAKEMIC: '1' } });
  try {
    await host.cmd('mic on');
    const played = await listen(host, 2);
    assertPitch(loudest(played, 0.25), 330, 'microphone');
  } finally {
    assert.equal((await host.stop()).code, 0);
  }
});
