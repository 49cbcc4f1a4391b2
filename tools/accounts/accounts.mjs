// Accounts service stand-in for tests, on loopback only. It answers the form-encoded POSTs of
// the accounts API (link_start, link_claim, login, me, logout, handoff, publish), keeps its
// users, tokens, sign-in links and published links in memory, records every request it
// received (raw body included), and can be told to refuse, fail or hang so callers' error and
// time-out handling can be tried.
//
// As a module: const acc = await startAccounts();
//   acc.addUser(email, password, {ref, link}); acc.addToken(token, {ref, email, link});
//   acc.approve(email [, code]); acc.deny([code]); acc.revoke(token | 'all'); acc.nextCode(code);
//   acc.setMode(m [, error]); acc.url; acc.calls; acc.published; await acc.close();
// Modes: 'ok'; 'refuse' (me answers signedout); '503' (HTML 503); 'hang' (never answers);
//   '500' (HTTP 500 with {"ok":false,"error":<error>}); 'array' (200 "[1]");
//   'garbage' (200, a body that is not JSON); 'drop' (closes the connection unanswered).
// As a program: node accounts.mjs [--port N] [--print-published] prints "listening <url>", then
//   takes one command a line on stdin and answers "ok" (or "error: ..."), "calls <json>" for
//   "calls". With --print-published it also prints "published <url>" whenever an account's
//   published link changes ("published -" when it is withdrawn). Commands:
//   mode <m> [error...] | token <token> <ref> [email] [link] | user <email> <password> [link]
//   approve <email> [code] | deny [code] | revoke <token>|all | nextcode <code> | clear | calls | quit
import http from 'node:http';
import crypto from 'node:crypto';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const MODES = ['ok', 'refuse', '503', 'hang', '500', 'array', 'garbage', 'drop'];

// onPublished(ref, url), when given, hears every change of an account's published link (url
// "" when it was withdrawn).
export async function startAccounts({ port = 0, onPublished } = {}) {
  const tokens = new Map(); // token -> account {ref, email, link}
  const users = new Map(); // lowercased email -> {email, password, ref, link}
  const links = new Map(); // code -> {state: 'pending'|'approved'|'denied', account}
  const published = new Map(); // account ref -> url
  const calls = [];
  let mode = 'ok';
  let modeError = 'Service trouble';
  let forcedCode = null;
  const sockets = new Set();

  const hex = (n) => crypto.randomBytes(n).toString('hex');
  const accountFor = (email, ref, link) => ({
    email,
    link: link || `https://ruvostream.test/l/${ref}`,
    ref,
  });
  const issue = (account) => {
    const token = hex(32); // 64 characters, as the relay expects
    tokens.set(token, account);
    return token;
  };
  const json = (res, status, obj) => {
    res.writeHead(status, { 'content-type': 'application/json' });
    res.end(typeof obj === 'string' ? obj : JSON.stringify(obj));
  };

  const answer = (form, res) => {
    switch (form.action) {
      case 'link_start': {
        const code = forcedCode ?? hex(16);
        forcedCode = null;
        links.set(code, { state: 'pending', account: null });
        return json(res, 200, { ok: true, code });
      }
      case 'link_claim': {
        const link = links.get(form.code);
        if (!link) return json(res, 200, { ok: false, error: 'That sign-in link is not known.' });
        if (link.state === 'pending') return json(res, 200, { ok: false, pending: true });
        links.delete(form.code);
        if (link.state === 'denied') return json(res, 200, { ok: false, error: 'Sign-in was refused.' });
        return json(res, 200, { ok: true, token: issue(link.account), account: link.account });
      }
      case 'login': {
        const user = users.get(String(form.email ?? '').toLowerCase());
        if (!user || user.password !== form.password) {
          return json(res, 200, { ok: false, error: 'Wrong email or password.' });
        }
        const account = accountFor(user.email, user.ref, user.link);
        return json(res, 200, { ok: true, token: issue(account), account });
      }
      case 'me': {
        const account = tokens.get(form.token);
        if (mode === 'refuse' || !account) return json(res, 200, { ok: false, signedout: true });
        return json(res, 200, { ok: true, account });
      }
      case 'logout':
        tokens.delete(form.token);
        return json(res, 200, { ok: true });
      case 'handoff':
        if (!tokens.has(form.token)) return json(res, 200, { ok: false });
        return json(res, 200, { ok: true, code: hex(16) });
      case 'publish': {
        const account = tokens.get(form.token);
        if (!account) return json(res, 200, '{"ok":false,"error":"Please sign in again."}');
        const before = published.get(account.ref) ?? '';
        if (form.url) published.set(account.ref, form.url);
        else published.delete(account.ref);
        if (onPublished && before !== (form.url ?? '')) onPublished(account.ref, form.url ?? '');
        return json(res, 200, '{"ok":true}');
      }
      default:
        return json(res, 200, { ok: false, error: 'unknown action' });
    }
  };

  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const raw = Buffer.concat(chunks);
      const body = raw.toString('utf8');
      const form = Object.fromEntries(new URLSearchParams(body));
      calls.push({ method: req.method, path: req.url, headers: req.headers, form, raw: raw.toString('hex') });
      if (mode === 'hang') return; // never answers: the caller's time-out decides
      if (mode === 'drop') return req.socket.destroy();
      if (mode === '503') {
        res.writeHead(503, { 'content-type': 'text/html' });
        res.end('<html><body>503 Service Unavailable</body></html>');
        return;
      }
      if (mode === '500') return json(res, 500, { ok: false, error: modeError });
      if (mode === 'array') return json(res, 200, '[1]');
      if (mode === 'garbage') return json(res, 200, '<html>{"ok":true,');
      if (req.method !== 'POST') return json(res, 405, { ok: false, error: 'POST only' });
      return answer(form, res);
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
  const pendingCode = (code) => {
    if (code) return links.has(code) ? code : null;
    const open = [...links].filter(([, l]) => l.state === 'pending');
    return open.length ? open[open.length - 1][0] : null;
  };
  return {
    url: `http://127.0.0.1:${actual}/api.php`,
    port: actual,
    calls,
    published,
    setMode(m, error) {
      if (!MODES.includes(m)) throw new Error(`unknown mode ${m}`);
      mode = m;
      if (error) modeError = error;
    },
    addToken(token, { ref, email = 'producer@example.com', link = '' }) {
      tokens.set(token, { ref, email, link });
    },
    addUser(email, password, { ref = `acct-${hex(4)}`, link = '' } = {}) {
      users.set(email.toLowerCase(), { email, password, ref, link });
    },
    // Finishes the newest pending sign-in link (or the given one) in the "browser" as email.
    approve(email, code) {
      const c = pendingCode(code);
      if (!c) throw new Error('no pending link');
      const user = users.get(email.toLowerCase());
      links.get(c).state = 'approved';
      links.get(c).account = accountFor(user?.email ?? email, user?.ref ?? `acct-${hex(4)}`, user?.link);
      return c;
    },
    deny(code) {
      const c = pendingCode(code);
      if (!c) throw new Error('no pending link');
      links.get(c).state = 'denied';
      return c;
    },
    revoke(token) {
      if (token === 'all') tokens.clear();
      else tokens.delete(token);
    },
    nextCode(code) {
      forcedCode = code;
    },
    tokenCount: () => tokens.size,
    async close() {
      for (const s of sockets) s.destroy();
      await new Promise((r) => server.close(r));
    },
  };
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const i = process.argv.indexOf('--port');
  const onPublished = process.argv.includes('--print-published')
    ? (ref, url) => console.log(`published ${url || '-'}`) : undefined;
  const acc = await startAccounts({ port: i > 0 ? Number(process.argv[i + 1]) : 0, onPublished });
  console.log(`listening ${acc.url}`);
  const rl = readline.createInterface({ input: process.stdin });
  rl.on('line', (line) => {
    const [cmd, ...args] = line.trim().split(/\s+/);
    try {
      if (cmd === 'mode') acc.setMode(args[0], args.slice(1).join(' '));
      else if (cmd === 'token') acc.addToken(args[0], { ref: args[1], email: args[2], link: args[3] });
      else if (cmd === 'user') acc.addUser(args[0], args[1], { link: args[2] });
      else if (cmd === 'approve') acc.approve(args[0], args[1]);
      else if (cmd === 'deny') acc.deny(args[0]);
      else if (cmd === 'revoke') acc.revoke(args[0]);
      else if (cmd === 'nextcode') acc.nextCode(args[0]);
      else if (cmd === 'clear') acc.calls.length = 0;
      else if (cmd === 'calls') {
        console.log(`calls ${JSON.stringify(acc.calls.map(({ form, raw, path, method }) => ({ method, path, form, raw })))}`);
        return;
      } else if (cmd === 'quit') { rl.close(); return; }
      else throw new Error(`unknown command ${cmd}`);
      console.log('ok');
    } catch (e) {
      console.log(`error: ${e.message}`);
    }
  });
  rl.on('close', () => acc.close().then(() => process.exit(0)));
}
