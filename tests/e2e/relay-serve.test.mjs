// rvrelay serve on loopback: the command line, the plain routes, downloads, statistics
// and the studio-link check against the accounts stand-in.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startAccounts } from '../../tools/accounts/accounts.mjs';
import { dataDir, rawRequest, run, startRelay } from '../relay/relayrig.mjs';

test('the command line: usage and option errors end with 2, start-up errors with 1', async () => {
  const cases = [
    { args: [], code: 2, err: /^usage: rvrelay serve\|agent \[flags\]\n$/ },
    { args: ['relay'], code: 2, err: /^usage: rvrelay serve\|agent \[flags\]\n$/ },
    { args: ['serve', '-bogus'], code: 2, err: /flag provided but not defined: -bogus[\s\S]*-plain string/ },
    { args: ['agent', '-port', 'x'], code: 2, err: /invalid value "x" for flag -port[\s\S]*local RuvoStream port/ },
    // A port outside 1..65535 is refused, never wrapped onto another port.
    ...['0', '-1', '65536', '74956'].map((p) => (
      { args: ['agent', '-server', 'http://127.0.0.1:9', '-port', p], code: 2, err: new RegExp(`invalid value "${p}" for flag -port[\\s\\S]*local RuvoStream port`) })),
    { args: ['serve', '-data', dataDir({ 'id.secret': 's' })], code: 1, err: /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d -host is required\n$/ },
    { args: ['serve', '-plain', '127.0.0.1:0', '-data', dataDir({ 'id.secret': ' \n' })], code: 1, err: /missing id.secret in data directory\n$/ },
    { args: ['serve', '-plain', '203.0.113.1', '-data', dataDir({ 'id.secret': 's' })], code: 1, err: /missing port in address/ },
    { args: ['agent', '-server', 'relay.example.com'], code: 1, err: /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d bad -server\n$/ },
    { args: ['agent', '-server', 'http://a b'], code: 1, err: /bad -server/ },
  ];
  for (const c of cases) {
    const child = run(c.args);
    const code = await child.exited;
    assert.equal(code, c.code, `${c.args.join(' ')}: ${child.err}`);
    assert.match(child.err, c.err, c.args.join(' '));
  }
});

let relay;
let data;
let accounts;
before(async () => {
  accounts = await startAccounts();
  data = dataDir({
    'id.secret': 'secret-1\n',
    'owner.key': '  owner-key-123\n',
    'download/RuvoStream.dmg': 'installer bytes 0123456789',
    'download/.hidden': 'no',
    'usage.json': JSON.stringify({ month: '2001-01', in: 5e9, out: 9e9 }),
  });
  relay = await startRelay({ data, api: accounts.url });
});
after(async () => {
  await relay?.stop();
  await accounts?.close();
});

async function get(p, init = {}) {
  const res = await fetch(relay.base + p, { redirect: 'manual', ...init });
  return { status: res.status, headers: res.headers, body: await res.text() };
}

test('plain routes', async () => {
  const cases = [
    { p: '/', status: 302, location: 'https://ruvostream.com/' },
    { p: '/index.html', status: 404, body: '404 page not found\n' },
    { p: '/nothing/here', status: 404, body: '404 page not found\n' },
    { p: '/s/0123456789abcdef/', status: 502, body: "This session isn't live right now.\n", cache: 'no-store' },
    { p: '/s/', status: 502, body: "This session isn't live right now.\n" },
    { p: '/agent', status: 426, body: 'upgrade required\n' },
  ];
  for (const c of cases) {
    const r = await get(c.p);
    assert.equal(r.status, c.status, c.p);
    if (c.body) assert.equal(r.body, c.body, c.p);
    if (c.location) assert.equal(r.headers.get('location'), c.location, c.p);
    if (c.cache) assert.equal(r.headers.get('cache-control'), c.cache, c.p);
    if (c.status >= 400) assert.match(r.headers.get('content-type'), /^text\/plain/, c.p);
  }
});

test('statistics only for the owner key, else exactly like an unknown path', async () => {
  for (const key of ['', 'wrong', 'owner-key-12', 'owner-key-1234', 'OWNER-KEY-123']) {
    const r = await get(`/stats?key=${key}`);
    assert.equal(r.status, 404, key);
    assert.equal(r.body, '404 page not found\n', key);
  }
  const r = await get('/stats?key=owner-key-123&key=other');
  assert.equal(r.status, 200);
  assert.equal(r.headers.get('content-type'), 'application/json');
  assert.equal(r.headers.get('cache-control'), 'no-store');
  assert.ok(r.body.endsWith('\n'));
  const stats = JSON.parse(r.body);
  assert.deepEqual(Object.keys(stats), ['allowance_used_percent', 'in_gb', 'live_studios', 'month', 'out_gb']);
  assert.match(stats.month, /^\d{4}-\d\d$/);
  assert.equal(stats.live_studios, 0);
  // Last month's file was ignored; this month counts from our own requests only.
  assert.ok(stats.in_gb > 0 && stats.in_gb < 0.001, String(stats.in_gb));
});

test('downloads: plain names only, never outside the folder', async () => {
  fs.writeFileSync(path.join(data, 'download', '..evil'), 'x');
  const refused = ['/download/', '/download/.hidden', '/download/..%2Fid.secret', '/download/%2E%2E%2Fowner.key',
    '/download/a%5Cb', '/download/..evil', '/download/a%22b', '/download/a%0D%0Ab', '/download/missing.dmg',
    '/download/sub/x'];
  for (const p of refused) {
    const r = await get(p);
    assert.equal(r.status, 404, p);
    assert.equal(r.body, '404 page not found\n', p);
  }
  const r = await get('/download/RuvoStream.dmg');
  assert.equal(r.status, 200);
  assert.equal(r.body, 'installer bytes 0123456789');
  assert.equal(r.headers.get('content-disposition'), 'attachment; filename="RuvoStream.dmg"');
  assert.equal(r.headers.get('cache-control'), 'no-cache');
  const part = await get('/download/RuvoStream.dmg', { headers: { range: 'bytes=16-20' } });
  assert.equal(part.status, 206);
  assert.equal(part.body, '01234');
  assert.equal(part.headers.get('content-range'), 'bytes 16-20/26');
  const same = await get('/download/RuvoStream.dmg', { headers: { 'if-modified-since': r.headers.get('last-modified') } });
  assert.equal(same.status, 304);
});

const upgradeTo = (headers) => `GET /agent HTTP/1.1\r\nHost: relay.test\r\nUpgrade: rvrelay\r\nConnection: Upgrade\r\n${headers}\r\n`;

test('studio link check: key, token and the accounts service', async () => {
  const token = 't'.repeat(64);
  accounts.addToken(token, { ref: 'acct-42' });
  const cases = [
    { name: 'no credentials', headers: '', status: '403 Forbidden', body: 'not signed in' },
    { name: 'short token', headers: 'X-Rv-Token: abc\r\n', status: '403 Forbidden', body: 'not signed in' },
    { name: 'unknown token', headers: `X-Rv-Token: ${'u'.repeat(64)}\r\n`, status: '403 Forbidden', body: 'not signed in' },
    { name: 'wrong key beats a valid token', headers: `X-Rv-Key: nope\r\nX-Rv-Token: ${token}\r\n`, status: '403 Forbidden', body: 'wrong key' },
    { name: 'owner key', headers: 'X-Rv-Key: owner-key-123\r\n', status: '101 Switching Protocols', url: 'http://relay.test/s/' },
    { name: 'account token', headers: `X-Rv-Token: ${token}\r\n`, status: '101 Switching Protocols', url: 'http://relay.test/s/' },
  ];
  for (const c of cases) {
    const answer = await rawRequest(relay.port, upgradeTo(c.headers), { until: /\r\n\r\n/ });
    assert.ok(answer.startsWith(`HTTP/1.1 ${c.status}\r\n`), `${c.name}: ${answer}`);
    if (c.body) assert.ok(answer.endsWith(`\r\n\r\n${c.body}\n`), `${c.name}: ${answer}`);
    if (c.url) assert.match(answer, /\r\nUpgrade: rvrelay\r\nConnection: Upgrade\r\nX-Rv-Url: http:\/\/relay\.test\/s\/[0-9a-f]{16}\r\n\r\n$/, c.name);
  }
  const me = accounts.calls.find((c) => c.form.token === token);
  assert.deepEqual(me.form, { action: 'me', token });
  assert.equal(me.headers['user-agent'], 'rvrelay');
  assert.equal(me.headers['content-type'], 'application/x-www-form-urlencoded');

  // An outage answers 503, so the agent tries again instead of ending the share.
  accounts.setMode('503');
  let answer = await rawRequest(relay.port, upgradeTo(`X-Rv-Token: ${token}\r\n`), { until: /\n\n?$/ });
  assert.ok(answer.startsWith('HTTP/1.1 503 Service Unavailable\r\n'), answer);
  assert.ok(answer.endsWith('accounts service unreachable\n'), answer);
  accounts.setMode('refuse');
  answer = await rawRequest(relay.port, upgradeTo(`X-Rv-Token: ${token}\r\n`), { until: /not signed in\n$/ });
  assert.ok(answer.startsWith('HTTP/1.1 403 Forbidden\r\n'), answer);
  accounts.setMode('hang');
  const t0 = Date.now();
  // Another token: the refused one is answered from the relay's memory for a minute.
  const other = 'o'.repeat(64);
  answer = await rawRequest(relay.port, upgradeTo(`X-Rv-Token: ${other}\r\n`), { until: /unreachable\n$/, ms: 15000 });
  assert.ok(answer.startsWith('HTTP/1.1 503 Service Unavailable\r\n'), answer);
  assert.ok(Date.now() - t0 >= 9500, `answered after ${Date.now() - t0} ms`);
  accounts.setMode('ok');
});
