// The served listener page against the real stream server (the test host): it loads cleanly,
// is admitted, asks for the password, and chats with another listener through the server.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { launch, waitUntil } from './lib/browser.mjs';
import { startTestHost, testHostBuilt } from './lib/testhost.mjs';

const skip = testHostBuilt() ? false : 'test host not built';

async function withHost(options, fn) {
  const host = await startTestHost(options);
  const { browser, close } = await launch();
  try {
    await fn({ host, browser });
  } finally {
    await close();
    const r = await host.stop();
    assert.equal(r.code, 0, `test host exit: ${r.stderr}`);
  }
}

// texts: the JSON messages the page sent and received, in order, as ['sent' | 'got', message].
async function openPage(browser, url) {
  const page = await (await browser.newContext()).newPage();
  const errors = [];
  const texts = [];
  page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('websocket', (ws) => {
    const keep = (way) => (f) => { if (typeof f.payload === 'string') texts.push([way, JSON.parse(f.payload)]); };
    ws.on('framesent', keep('sent'));
    ws.on('framereceived', keep('got'));
  });
  await page.goto(url);
  return { page, errors, texts };
}

test('the served page loads without errors and is admitted', { skip }, async () => {
  await withHost({}, async ({ host, browser }) => {
    const { page, errors } = await openPage(browser, `${host.origin}/`);
    await waitUntil(async () => (await page.textContent('#pillT')) === 'Ready', 10000, 'Ready');
    assert.equal(await page.isVisible('#reactFab'), true, 'the hello shows the reaction button');
    assert.deepEqual(errors, []);
  });
});

test('the password card admits with the right password and says when it was wrong', { skip }, async () => {
  await withHost({ password: 'open sesame' }, async ({ host, browser }) => {
    const { page, errors } = await openPage(browser, `${host.origin}/`);
    await page.waitForSelector('#pwAsk:not([hidden])');
    await page.fill('#pwIn', 'nope');
    await page.click('#pwForm button[type=submit]');
    await page.waitForSelector('#pwNote.wrong');
    await page.fill('#pwIn', 'open sesame');
    await page.click('#pwForm button[type=submit]');
    await waitUntil(async () => (await page.textContent('#pillT')) === 'Ready', 10000, 'admitted');
    assert.equal(await page.isVisible('#pwAsk'), false);
    assert.deepEqual(errors, []);
  });
});

test('chat reaches the other listener with the sender\'s name; a signed-out echo shows once', { skip }, async () => {
  await withHost({}, async ({ host, browser }) => {
    const a = await openPage(browser, `${host.origin}/`);
    const b = await openPage(browser, `${host.origin}/`);
    for (const p of [a.page, b.page]) {
      await waitUntil(async () => (await p.textContent('#pillT')) === 'Ready', 10000, 'Ready');
      await p.setViewportSize({ width: 800, height: 700 });
    }
    await a.page.click('#chat');
    await a.page.fill('#chatName', 'Ana');
    await a.page.fill('#chatText', '<i>hello</i>');
    await a.page.click('#chatForm .send');
    await waitUntil(async () => (await b.page.$$('.msg.them')).length === 1, 5000, 'line at b');
    assert.equal(await b.page.textContent('.msg.them'), 'Ana<i>hello</i>');
    assert.equal(await b.page.textContent('#chat .badge'), '1');

    await host.cmd('signout');
    await waitUntil(async () => /sign in to RuvoStream/.test(await a.page.textContent('#hint')), 5000, 'locked');
    await a.page.fill('#chatText', 'anyone?');
    await a.page.click('#chatForm .send');
    // The server answers the page's pings in the order it reads them: a ping answered after
    // the line was sent means the server has taken the line and anything it sent for it
    // came before.
    const sent = await waitUntil(() => {
      const at = a.texts.findIndex(([way, m]) => way === 'sent' && m.type === 'chat' && m.text === 'anyone?');
      return at >= 0 ? at + 1 : 0;
    }, 5000, 'line sent');
    const ping = await waitUntil(() => a.texts.slice(sent).find(([way, m]) => way === 'sent' && m.type === 'ping')?.[1],
      5000, 'a ping after the line');
    await waitUntil(() => a.texts.some(([way, m]) => way === 'got' && m.type === 'ping' && m.t === ping.t), 5000, 'its answer');
    assert.deepEqual(await a.page.$$eval('.msg', (m) => m.map((x) => x.textContent)), ['<i>hello</i>', 'anyone?']);
    // Signed in again, a's next line reaches b after anything sent for the first.
    await host.cmd('signin');
    await waitUntil(async () => !/sign in to RuvoStream/.test(await a.page.textContent('#hint')), 5000, 'unlocked');
    await a.page.fill('#chatText', 'back');
    await a.page.click('#chatForm .send');
    await waitUntil(async () => (await b.page.$$('.msg.them')).length === 2, 5000, 'second line at b');
    assert.deepEqual(await b.page.$$eval('.msg.them', (m) => m.map((x) => x.textContent)), ['Ana<i>hello</i>', 'Anaback']);
    assert.deepEqual([...a.errors, ...b.errors], []);
  });
});
