import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createChannelSocket } from '../src/lib/socket.js';

class FakeSocket {
  static all = [];
  constructor(url) {
    this.url = url;
    this.readyState = 0;
    this.sent = [];
    FakeSocket.all.push(this);
  }
  send(text) {
    this.sent.push(JSON.parse(text));
  }
  close() {
    if (this.readyState === 3) return;
    this.readyState = 3;
    this.onclose?.();
  }
  open() {
    this.readyState = 1;
    this.onopen?.();
  }
  frame(data) {
    this.onmessage?.({ data: typeof data === 'string' ? data : JSON.stringify(data) });
  }
}

function client(tickets) {
  const fetchTicket = vi.fn(async () => tickets.shift() ?? { error: 'could not issue a ticket' });
  const c = createChannelSocket({
    fetchTicket,
    WebSocketImpl: FakeSocket,
    base: () => 'wss://web.example/m/tok',
  });
  return { c, fetchTicket };
}
const last = () => FakeSocket.all[FakeSocket.all.length - 1];

describe('channel socket', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    FakeSocket.all = [];
  });
  afterEach(() => vi.useRealTimers());

  it('opens below the page with the ticket and focuses the remembered peer when live', async () => {
    const { c } = client([{ ticket: 'a+b/c', path: '' }]);
    expect(c.focus('peerA')).toBe(false);
    await c.connect();
    expect(last().url).toBe('wss://web.example/m/tok/api/peers/ws?ticket=a%2Bb%2Fc');
    expect(c.isLive()).toBe(false);
    last().open();
    expect(c.isLive()).toBe(true);
    expect(last().sent).toEqual([{ type: 'focus', peer: 'peerA' }]);
    c.focus('');
    expect(last().sent[1]).toEqual({ type: 'focus', peer: '' });
  });

  it("uses the ticket's own base and path when it gives them", async () => {
    const { c } = client([{ ticket: 't', ws_base: 'ws://127.0.0.1:5123', path: '/api/peers/ws' }]);
    await c.connect();
    expect(last().url).toBe('ws://127.0.0.1:5123/api/peers/ws?ticket=t');
  });

  it('hands frames to the handlers of their type and ignores unreadable ones', async () => {
    const { c } = client([{ ticket: 't' }]);
    const seen = [];
    c.on('conversation', () => {
      throw new Error('broken handler');
    });
    c.on('conversation', (f) => seen.push(f.peer));
    c.on('knocks', (f) => seen.push('knocks:' + f.incoming.length));
    await c.connect();
    last().open();
    last().frame('not json');
    last().frame('null');
    last().frame({ type: 'conversation', peer: 'A', messages: [] });
    last().frame({ type: 'knocks', incoming: [{}], outgoing: [] });
    last().frame({ type: 'channels', idle: true });
    expect(seen).toEqual(['A', 'knocks:1']);
  });

  it('reconnects 4 s after a close, with one timer however the socket failed', async () => {
    const { c, fetchTicket } = client([{ ticket: 't1' }, { ticket: 't2' }]);
    await c.connect();
    const first = last();
    first.open();
    first.onerror();
    expect(c.isLive()).toBe(false);
    first.onclose();
    await vi.advanceTimersByTimeAsync(3_999);
    expect(fetchTicket).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(fetchTicket).toHaveBeenCalledTimes(2);
    expect(last().url).toContain('ticket=t2');
  });

  it('tries again later when no ticket comes, and stops for good on stop()', async () => {
    const { c, fetchTicket } = client([]);
    await c.connect();
    expect(FakeSocket.all).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(4_000);
    expect(fetchTicket).toHaveBeenCalledTimes(2);
    c.stop();
    await vi.advanceTimersByTimeAsync(20_000);
    expect(fetchTicket).toHaveBeenCalledTimes(2);
  });

  it('gives up at once in a program that has no ticket route', async () => {
    const { c, fetchTicket } = client([{ error: 'the program answered 404', missing: true }]);
    await c.connect();
    await vi.advanceTimersByTimeAsync(20_000);
    expect(fetchTicket).toHaveBeenCalledTimes(1);
    expect(FakeSocket.all).toHaveLength(0);
    expect(c.isLive()).toBe(false);
  });

  it('sends nothing unless open, and a stopped socket stays closed', async () => {
    const { c } = client([{ ticket: 't' }]);
    await c.connect();
    expect(c.send({ type: 'pick', name: 'lan' })).toBe(false);
    last().open();
    expect(c.send({ type: 'pick', name: 'lan' })).toBe(true);
    c.stop();
    expect(last().readyState).toBe(3);
    expect(c.isLive()).toBe(false);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(FakeSocket.all).toHaveLength(1);
  });
});
