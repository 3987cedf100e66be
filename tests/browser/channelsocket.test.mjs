// The channel socket from a page the program serves: the page takes a ticket, opens the
// socket on its own address, shows a conversation and receives the four kinds of frame, with
// the channel rows for the window that owns the aim; the same ticket does not open a second
// socket.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { newIdentity, shareProgramAndBrowser } from './harness.mjs';

const shared = shareProgramAndBrowser();

test('a page opens the channel socket and receives the frames of the conversation it shows', async () => {
  const context = await shared.browser.newContext();
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(shared.run.url);
  const peer = newIdentity().peer;

  const seen = await page.evaluate(async (peer) => {
    const t = await (await fetch('/api/peers/ws/ticket')).json();
    const url = `ws://${location.host}${t.path}?ticket=${encodeURIComponent(t.ticket)}`;
    const frames = {};
    const ws = new WebSocket(url);
    await new Promise((res, rej) => { ws.onopen = res; ws.onerror = () => rej(new Error('socket refused')); });
    const done = new Promise((res) => {
      ws.onmessage = (m) => {
        const f = JSON.parse(m.data);
        // The frames from before the focus show no peer.
        if (f.type !== 'knocks' && f.peer !== peer) return;
        frames[f.type] = f;
        if (Object.keys(frames).length === 4) res();
      };
    });
    ws.send(JSON.stringify({ type: 'focus', peer }));
    await Promise.race([done, new Promise((res) => setTimeout(res, 15000))]);
    ws.close();
    // The spent ticket opens nothing.
    const again = await new Promise((res) => {
      const second = new WebSocket(url);
      second.onopen = () => { second.close(); res('opened'); };
      second.onerror = () => res('refused');
    });
    return { ticket: t, frames, again };
  }, peer);

  assert.equal(seen.ticket.seconds, 30);
  assert.equal(seen.ticket.ws_base, '');  // browser mode: the page's own address
  assert.deepEqual(Object.keys(seen.frames).sort(), ['channels', 'conversation', 'knocks', 'transfers']);
  const ch = seen.frames.channels;
  assert.equal(ch.owner, true);
  assert.equal(ch.peer, peer);
  assert.deepEqual(ch.channels.map((c) => c.name), ['relay-wss', 'nat-wss', 'nat', 'lan']);
  assert.equal(seen.frames.conversation.peer, peer);
  assert.deepEqual(seen.frames.conversation.messages, []);
  assert.equal(seen.frames.transfers.peer, peer);
  assert.ok(Array.isArray(seen.frames.knocks.incoming));
  assert.equal(seen.again, 'refused');
  assert.deepEqual(errors, []);
  await context.close();
});
