// Accounts service stand-in for tests, on loopback only. It answers the form-encoded
// POSTs of the accounts API (action "me" for now) and can be told to authorise, refuse,
// answer 503 or hang, so callers' time-outs and outage handling can be tried.
//
// As a module: const acc = await startAccounts(); acc.addToken(token, {ref, email, link});
//   acc.setMode('ok' | 'refuse' | '503' | 'hang'); acc.url; acc.calls; await acc.close();
// As a program: node accounts.mjs [--port N] prints "listening <url>", then takes
//   "mode <m>" and "token <token> <ref> [email] [link]" on stdin, answering "ok".
import http from 'node:http';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

export async function startAccounts({ port = 0 } = {}) {
  const tokens = new Map();
  const calls = [];
  let mode = 'ok';
  const sockets = new Set();

  const json = (res, status, obj) => {
    res.writeHead(status, { 'content-type': 'application/json' });
    res.end(JSON.stringify(obj));
  };

  const server = http.createServer((req, res) => {
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      const form = Object.fromEntries(new URLSearchParams(body));
      calls.push({ method: req.method, path: req.url, headers: req.headers, form });
      if (mode === 'hang') return; // never answers: the caller's time-out decides
      if (mode === '503') {
        res.writeHead(503, { 'content-type': 'text/html' });
        res.end('<html><body>503 Service Unavailable</body></html>');
        return;
      }
      if (req.method !== 'POST') return json(res, 405, { ok: false, error: 'POST only' });
      if (form.action === 'me') {
        const account = tokens.get(form.token);
        if (mode === 'refuse' || !account) return json(res, 200, { ok: false, signedout: true });
        return json(res, 200, { ok: true, account });
      }
      return json(res, 200, { ok: false, error: 'unknown action' });
    });
  });
  server.on('connection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', resolve);
  });
  const actual = server.address().port;
  return {
    url: `http://127.0.0.1:${actual}/api.php`,
    port: actual,
    calls,
    setMode(m) {
      if (!['ok', 'refuse', '503', 'hang'].includes(m)) throw new Error(`unknown mode ${m}`);
      mode = m;
    },
    addToken(token, { ref, email = 'producer@example.com', link = '' }) {
      tokens.set(token, { ref, email, link });
    },
    async close() {
      for (const s of sockets) s.destroy();
      await new Promise((r) => server.close(r));
    },
  };
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const i = process.argv.indexOf('--port');
  const acc = await startAccounts({ port: i > 0 ? Number(process.argv[i + 1]) : 0 });
  console.log(`listening ${acc.url}`);
  const rl = readline.createInterface({ input: process.stdin });
  rl.on('line', (line) => {
    const [cmd, ...args] = line.trim().split(/\s+/);
    try {
      if (cmd === 'mode') acc.setMode(args[0]);
      else if (cmd === 'token') acc.addToken(args[0], { ref: args[1], email: args[2], link: args[3] });
      else if (cmd === 'quit') { rl.close(); return; }
      else throw new Error(`unknown command ${cmd}`);
      console.log('ok');
    } catch (e) {
      console.log(`error: ${e.message}`);
    }
  });
  rl.on('close', () => acc.close().then(() => process.exit(0)));
}
