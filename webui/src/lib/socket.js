// The channel socket client: one WebSocket to the program that tells it which peer this
// window shows and receives the conversation, knocks, transfers and channel rows as they
// change. While it is live the screens skip the polls it replaces.
import { getJSON, wsBase } from './api.js';
import { createStore } from './store.js';

export const RECONNECT_MS = 4000;

export function createChannelSocket({
  fetchTicket = () => getJSON('/peers/ws/ticket'),
  WebSocketImpl = globalThis.WebSocket,
  timers = globalThis,
  base = () => wsBase(),
} = {}) {
  const handlers = new Map();
  const live = createStore(false);
  let socket = null;
  let timer = null;
  let connecting = false;
  let stopped = false;
  let peer = '';

  const setLive = (v) => live.set(() => v);

  function scheduleReconnect() {
    if (stopped || timer !== null) return;
    timer = timers.setTimeout(() => {
      timer = null;
      connect();
    }, RECONNECT_MS);
  }

  function send(message) {
    if (!socket || socket.readyState !== 1) return false;
    try {
      socket.send(JSON.stringify(message));
      return true;
    } catch {
      return false;
    }
  }

  function deliver(data) {
    let msg;
    try {
      msg = JSON.parse(data);
    } catch {
      return;
    }
    if (!msg || typeof msg !== 'object') return;
    for (const fn of handlers.get(msg.type) || []) {
      try {
        fn(msg);
      } catch {
        // a failing handler does not stop the others
      }
    }
  }

  async function connect() {
    if (stopped || connecting || socket || !WebSocketImpl) return;
    connecting = true;
    let answer = null;
    try {
      answer = await fetchTicket();
    } catch {
      answer = null;
    }
    connecting = false;
    // A program without the channel socket: the polls carry everything, for good.
    if (stopped || answer?.missing) return;
    if (!answer || !answer.ticket) {
      scheduleReconnect();
      return;
    }
    const url =
      (answer.ws_base || base()) +
      (answer.path || '/api/peers/ws') +
      '?ticket=' +
      encodeURIComponent(answer.ticket);
    let ws;
    try {
      ws = new WebSocketImpl(url);
    } catch {
      scheduleReconnect();
      return;
    }
    socket = ws;
    ws.onopen = () => {
      if (socket !== ws) return;
      setLive(true);
      send({ type: 'focus', peer });
    };
    ws.onmessage = (ev) => {
      if (socket === ws) deliver(ev.data);
    };
    ws.onclose = () => {
      if (socket !== ws) return;
      socket = null;
      setLive(false);
      scheduleReconnect();
    };
    ws.onerror = () => {
      try {
        ws.close();
      } catch {
        // already closing
      }
    };
  }

  return {
    live,
    isLive: () => live.get(),
    connect,
    send,
    focus(id) {
      peer = id || '';
      return send({ type: 'focus', peer });
    },
    on(type, fn) {
      if (!handlers.has(type)) handlers.set(type, []);
      handlers.get(type).push(fn);
    },
    stop() {
      stopped = true;
      if (timer !== null) timers.clearTimeout(timer);
      timer = null;
      const ws = socket;
      socket = null;
      if (ws) {
        try {
          ws.close();
        } catch {
          // ignored
        }
      }
      setLive(false);
    },
  };
}
