// How long a sound takes from the studio's ingest port to a listener page's output, next to
// the delay the page itself reports (soundDelayMs, the "Sound delay" figure). For AAC the
// figure includes what the codec adds, so both rows should come out within a few ms.
//
//   source scripts/lib/services.sh; start_services    (PulseAudio: PULSE_SERVER)
//   RV_BUILD=build node bench/page-latency.mjs [--clicks N] [--formats f32,s16,aac]
//
// The script feeds 48 kHz silence over the ingest port (rv-ingest with its own pacing off,
// paced here) and, every second, a 1 ms click on the left channel. In the same loop it writes
// the same frames, with the click on the right channel, to a pacat stream into the same null
// sink: the reference. parec records the sink; the page's click (left) minus the reference
// click (right) plus the reference's own lead (the frames written ahead to pacat) is the
// measured delay. The page runs on 127.0.0.1 (the worklet engine, Low latency).
import { execFileSync, spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launch, mediaFlags, waitUntil } from '../tests/e2e/lib/browser.mjs';
import { startTestHost, TESTHOST } from '../tests/e2e/lib/testhost.mjs';

const RATE = 48000;
const CLICK_FRAMES = 48;
const LEAD_MS = 30;  // written ahead to pacat so its stream never runs dry
const args = process.argv.slice(2);
const opt = (name, dflt) => { const i = args.indexOf(name); return i >= 0 ? args[i + 1] : dflt; };
const CLICKS = Number(opt('--clicks', '25'));
const FORMATS = opt('--formats', 'f32,aac').split(',');
const INGEST = join(TESTHOST, '..', '..', 'ingest', 'rv-ingest');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

if (!process.env.PULSE_SERVER) { console.error('no PulseAudio daemon (PULSE_SERVER): start the test services first'); process.exit(2); }
if (!existsSync(TESTHOST) || !existsSync(INGEST)) { console.error(`build rv_testhost and rv-ingest first (${TESTHOST})`); process.exit(2); }

const median = (v) => { const s = [...v].sort((a, b) => a - b); return s.length ? s[Math.floor(s.length / 2)] : NaN; };
const pct = (v, p) => { const s = [...v].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.floor(p * s.length))]; };

// First frame at or after `from` where the channel passes the threshold.
function onset(buf, ch, from, to) {
  for (let i = from; i < to; i++) if (Math.abs(buf.readFloatLE(i * 8 + ch * 4)) > 0.25) return i;
  return -1;
}

async function measure(browser, host, sink, quality) {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(`${host.origin}/?diag=1`);
  await waitUntil(async () => (await page.textContent('#pillT')) === 'Ready', 10000, 'Ready');
  await page.click('#mode button[data-v="0"]');  // Low, fixed

  const ingest = spawn(INGEST, ['--port', String(host.ingestPort), '--rate', String(RATE)], { stdio: ['pipe', 'pipe', 'inherit'] });
  // The feed starts once rv-ingest is connected: a backlog sent in one burst would stay
  // queued ahead of the studio's mix and count as delay.
  let said = false;
  let done = false;
  ingest.stdout.on('data', () => { said = true; });
  ingest.stdin.write('pace off\n');
  await waitUntil(() => said, 5000, 'rv-ingest connected').catch(() => {});
  await sleep(200);
  // pacat -v says when its stream starts and when it runs dry.
  const ref = spawn('pacat', ['-v', `--device=${sink}`, '--raw', '--format=float32le', `--rate=${RATE}`, '--channels=2',
    '--latency-msec=10', '--stream-name=rv-latency-reference'], { stdio: ['pipe', 'ignore', 'pipe'] });
  for (const [name, proc] of [['rv-ingest', ingest], ['pacat', ref]]) {
    proc.stdin.on('error', () => {});
    proc.on('exit', (code, sig) => { if (!done) console.error(`${name} ended early (${code ?? sig})`); });
  }
  // Likewise the reference: the clicks are timed by it, so when the feed starts it must hold
  // exactly the lead. On a sink nothing has played into yet, a new stream starts only after
  // about two seconds, and frames written meanwhile would stay queued ahead of every click.
  // So it plays a little silence first and runs dry; the lead then starts it again at once.
  // Running dry once the feed is on would delay every later click: those runs are flagged.
  let refSays = '';
  let feeding = false;
  let refDry = 0;
  ref.stderr.on('data', (d) => {
    if (feeding) refDry += (String(d).match(/Stream underrun/g) || []).length;
    else refSays += d;
  });
  ref.stdin.write(Buffer.alloc((RATE / 100) * 8));
  await waitUntil(() => refSays.includes('Stream started'), 10000, 'reference stream started');
  await waitUntil(() => refSays.indexOf('Stream underrun', refSays.indexOf('Stream started')) > 0, 5000,
    'reference stream ran dry');
  const rec = spawn('parec', [`--device=${sink}.monitor`, '--format=float32le', `--rate=${RATE}`, '--channels=2', '--latency-msec=10']);
  const chunks = [];
  // When each recorded frame came in, to pair a click with the figure the page showed then.
  const marks = [];
  let recorded = 0;
  rec.stdout.on('data', (d) => {
    chunks.push(d);
    recorded += d.length / 8;
    marks.push({ frame: recorded, t: performance.now() });
  });
  const frameTime = (f) => {
    const m = marks.find((x) => x.frame >= f) || marks.at(-1);
    return m.t - ((m.frame - f) / RATE) * 1000;
  };

  // The feed: every frame due by the clock goes out on both roads; clicks at set frames.
  const period = RATE;  // longer than any delay, so each pair is unambiguous
  const silence = Buffer.alloc(1024 * 8);
  const t0 = performance.now();
  let sent = 0;
  let nextClick = RATE * 3;  // three seconds to settle first
  let clicks = 0;
  ref.stdin.write(Buffer.alloc(Math.round(LEAD_MS * RATE / 1000) * 8));
  feeding = true;
  const delays = [];
  const feed = setInterval(() => {
    const due = Math.floor(((performance.now() - t0) / 1000) * RATE);
    while (sent < due) {
      let n = Math.min(1024, due - sent);
      if (sent === nextClick && clicks < CLICKS) {
        n = CLICK_FRAMES;
        ingest.stdin.write(`sound ${n} 0.9 0\n`);
        const b = Buffer.alloc(n * 8);
        for (let i = 0; i < n; i++) b.writeFloatLE(0.9, i * 8 + 4);
        ref.stdin.write(b);
        clicks++;
        nextClick += period;
      } else {
        if (sent < nextClick) n = Math.min(n, nextClick - sent);
        ingest.stdin.write(`sound ${n} 0 0\n`);
        ref.stdin.write(silence.subarray(0, n * 8));
      }
      sent += n;
    }
  }, 2);

  await sleep(500);
  await page.click('#orb');
  await waitUntil(async () => (await page.textContent('#pillT')) === 'Live', 10000, 'Live');
  await page.click(`#quality button[data-v="${quality}"]`);
  const reported = [];
  while (clicks < CLICKS) {
    await sleep(250);
    const v = parseInt(await page.textContent('#sSnd'), 10);
    if (v > 0) reported.push({ t: performance.now(), v });
  }
  await sleep(1500);
  const diag = (await page.textContent('#diag')).split('\n').slice(0, 3).join(' | ');
  const streams = process.env.RV_BENCH_DIAG ? execFileSync('pactl', ['list', 'sink-inputs']).toString() : '';
  feeding = false;  // the reference runs dry from here on, as it should
  clearInterval(feed);
  done = true;
  rec.kill('SIGTERM');
  ingest.kill('SIGTERM');
  ref.kill('SIGTERM');
  await context.close();

  // Pair each reference click with the page's click that follows it.
  const buf = Buffer.concat(chunks);
  const frames = Math.floor(buf.length / 8);
  for (let at = 0; ;) {
    const r = onset(buf, 1, at, frames);
    if (r < 0) break;
    const p = onset(buf, 0, r, Math.min(frames, r + period - RATE / 20));
    if (p >= 0) {
      const ms = ((p - r) / RATE) * 1000 + LEAD_MS;
      const tp = frameTime(p);
      let near = null;
      for (const x of reported) if (!near || Math.abs(x.t - tp) < Math.abs(near.t - tp)) near = x;
      delays.push({ ms, shown: near ? near.v : NaN });
    }
    at = r + period / 2;
  }
  // The first clicks may fall in a cushion being built.
  return { delays: delays.slice(2), diag, streams, refDry };
}

const sink = `rvlatency${process.pid}`;
const mod = execFileSync('pactl', ['load-module', 'module-null-sink', `sink_name=${sink}`, `rate=${RATE}`]).toString().trim();
const host = await startTestHost();
const { browser, close } = await launch({ audible: true, env: { PULSE_SINK: sink }, args: mediaFlags() });
try {
  // The page's figure moves with its cushion, so each click is compared with the figure the
  // page showed when that click played.
  console.log('format  clicks  measured median [p10..p90] ms  page soundDelayMs median  measured - reported');
  for (const q of FORMATS) {
    const { delays: pairs, diag, streams, refDry } = await measure(browser, host, sink, q);
    const delays = pairs.map((x) => x.ms);
    const m = median(delays), r = median(pairs.map((x) => x.shown)), d = median(pairs.map((x) => x.ms - x.shown));
    console.log(`${q.padEnd(6)}  ${String(delays.length).padStart(6)}  ${m.toFixed(1).padStart(15)} [${pct(delays, 0.1).toFixed(1)}..${pct(delays, 0.9).toFixed(1)}]`
      + `  ${String(r).padStart(23)}  ${d.toFixed(1).padStart(18)}`);
    if (refDry) console.log(`        the reference ran dry ${refDry} times (a busy machine?): this row is not a measurement`);
    if (process.env.RV_BENCH_DIAG) {
      console.log(`        ${diag}`);
      console.log(streams.split('\n').filter((l) => /Latency|application.name =|media.name =/.test(l)).map((l) => `        ${l.trim()}`).join('\n'));
    }
  }
} finally {
  await close();
  await host.stop();
  execFileSync('pactl', ['unload-module', mod]);
}
