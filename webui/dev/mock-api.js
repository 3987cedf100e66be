// A stand-in for the management API, used by the dev server only (never built into the
// page): a few machines, a conversation, knocks and contact codes held in memory, so every
// screen can be looked at before its routes exist in the program. MOCK_LOCKED=1 makes it ask
// for the management password ("secret1"); MOCK_EMPTY=1 starts with no other machine.
const now = () => Math.floor(Date.now() / 1000);

function makeState() {
  const t = now();
  return {
    name: 'studio-desk',
    signedIn: false,
    loggedIn: false,
    natdebug: false,
    peers: [
      { peer: '12D3KooWLaptopAaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa1', name: 'travel-laptop', os: 'Linux (amd64)', online: true, kind: 'device', last_seen: t - 20, unread: 2 },
      { peer: '12D3KooWNasBbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb2', name: 'nas', os: 'Linux (arm64)', online: false, kind: 'device', last_seen: t - 7200, unread: 0 },
      { peer: '12D3KooWMumCccccccccccccccccccccccccccccccccccc3', name: 'Mum', given: 'DESKTOP-7Q2', os: 'Windows (amd64)', online: true, kind: 'contact', last_seen: t - 5, unread: 0 },
      { peer: '12D3KooWOldDdddddddddddddddddddddddddddddddddd4', name: 'old-pc', os: 'Windows (amd64)', online: false, kind: 'contact', last_seen: t - 90000, unread: 0, left_account: true },
      { peer: '12D3KooWOffEeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee5', name: 'office', os: 'macOS (arm64)', online: true, kind: 'other', last_seen: t - 30, unread: 0 },
    ],
    chats: {
      '12D3KooWLaptopAaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa1': [
        { when: t - 3600, dir: 'them', from: 'travel-laptop', text: 'Landed. The hotel wifi is slow but it works.', via: 'relayed via relay-eu-1' },
        { when: t - 3500, dir: 'me', from: 'me', text: 'Good. The photos from yesterday are on the NAS.', via: 'direct' },
        { when: t - 3400, dir: 'them', from: 'travel-laptop', text: '', attach: { name: 'harbour.jpg', size: 2480000, path: '/home/u/Downloads/harbour.jpg' } },
        { when: t - 3300, dir: 'me', from: 'me', text: '', attach: { name: 'itinerary.pdf', size: 182000, path: '/home/u/itinerary.pdf' } },
        { when: t - 600, dir: 'them', from: 'travel-laptop', text: 'Can you check that the backup ran?', via: 'held at the signal' },
        { when: t - 120, dir: 'me', from: 'me', text: 'On it.', state: 'waiting', tries: 2, why: 'no route to the peer' },
        { when: t - 60, dir: 'them', from: 'travel-laptop', text: 'thanks!', auto: true, via: 'direct' },
      ],
      '12D3KooWMumCccccccccccccccccccccccccccccccccccc3': [
        { when: t - 86400, dir: 'them', from: 'Mum', text: '', note: { open: true, root: 'C:\\Users\\Mum\\Pictures\\Holidays2024', write: 'upload' } },
        { when: t - 80000, dir: 'me', from: 'me', text: 'Got the folder, thank you!', state: 'mailed' },
      ],
    },
    knocks: {
      incoming: [{ peer: '12D3KooWKnockFfffffffffffffffffffffffffffffffff6', name: 'neighbour-pc', os: 'Windows', code: 'abcd12345', at: t - 300 }],
      outgoing: [{ peer: '12D3KooWWaitGggggggggggggggggggggggggggggggggg7', name: 'uncle-tablet', code: 'zz9988776', first: t - 7200, last_err: 'the peer did not answer' }],
    },
    cards: [{ code: 'k7m2q9x4p', label: 'given to the neighbours', made: t - 86400 }],
    transfers: [],
    log: [],
    seq: 0,
  };
}

function send(res, status, body) {
  res.statusCode = status;
  res.setHeader('Content-Type', 'application/json');
  res.end(JSON.stringify(body));
}

function countBody(req) {
  return new Promise((resolve) => {
    let n = 0;
    req.on('data', (c) => (n += c.length));
    req.on('end', () => resolve(n));
  });
}

// A file "sent" to a peer: its row moves over about eight seconds through a relay, then
// becomes an own line with the attachment; a name holding "fail" fails half-way.
function pushFile(s, peer, name, size) {
  const row = { id: 'x' + s.seq++, peer, name, size, done: 0, dir: 'up', phase: 'sending',
                kind: 'relayed', relay: '12D3KooWRelayHhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh8',
                route: '/ip4/203.0.113.7/tcp/4101/p2p-circuit', failed: false, origin: 'paperclip',
                rate: 0, eta: -1 };
  s.transfers.push(row);
  const step = Math.max(1, Math.ceil(size / 16));
  const timer = setInterval(() => {
    row.done = Math.min(size, row.done + step);
    row.rate = step * 2;
    row.eta = Math.ceil((size - row.done) / row.rate);
    if (name.includes('fail') && row.done * 2 >= size) {
      Object.assign(row, { failed: true, rate: 0, eta: -1, error: 'the peer went away' });
    }
    if (row.failed || row.done >= size) {
      clearInterval(timer);
      Object.assign(row, { rate: 0, eta: 0 });
      if (!row.failed) {
        (s.chats[peer] ||= []).push({ when: now(), dir: 'me', from: 'me', text: '',
                                      attach: { name, size, path: '/home/u/sent/' + name } });
      }
      setTimeout(() => (s.transfers = s.transfers.filter((x) => x !== row)), 2500);
    }
  }, 500);
}

function readBody(req) {
  return new Promise((resolve) => {
    let data = '';
    req.on('data', (c) => (data += c));
    req.on('end', () => {
      try {
        resolve(JSON.parse(data));
      } catch {
        resolve({});
      }
    });
  });
}

export function mockApi() {
  const s = makeState();
  if (process.env.MOCK_EMPTY === '1') {
    s.peers = [];
    s.knocks = { incoming: [], outgoing: [] };
    s.cards = [];
  }
  const locked = process.env.MOCK_LOCKED === '1';
  const log = (text) => s.log.push({ seq: ++s.seq, at: now(), text });
  log('[listener] listening on /ip4/0.0.0.0/tcp/4101');
  log('[signal] connected to the signal over TCP');

  const routes = {
    '/api/admin/state': () => ({ in: !locked || s.loggedIn, locked, pinned: locked }),
    '/api/admin/login': async (q, req) => {
      const b = await readBody(req);
      if (b.pass !== 'secret1') return { error: 'wrong password' };
      s.loggedIn = true;
      return { in: true, ok: true };
    },
    '/api/info': () => ({
      role: 'listener', zarvane: true, warn: '', version: '0.5.0-dev', server_name: s.name,
      peer_id: '12D3KooWSelfHhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh8', signal: 'connected', os: 'Linux (amd64)',
    }),
    '/api/lang': (q) => ({ lang: q.get('value') || 'en', title: 'Zarvane · ' + s.name }),
    '/api/settings': () => ({ server_name: s.name, dir_root: '.', room_name: '', room_public: true, room_token: '' }),
    '/api/settings/name': (q) => {
      s.name = (q.get('value') || '').trim() || 'studio-desk';
      return { server_name: s.name };
    },
    '/api/peers': () => ({ peers: s.peers }),
    '/api/peers/chat': (q) => ({ peer: q.get('peer'), messages: s.chats[q.get('peer')] || [] }),
    '/api/peers/read': (q) => {
      const p = s.peers.find((x) => x.peer === q.get('peer'));
      if (p) p.unread = 0;
      return { peer: q.get('peer'), unread: 0 };
    },
    '/api/peers/chat/send': (q) => {
      const peer = q.get('peer');
      const text = (q.get('text') || '').trim();
      if (!text) return { error: 'nothing to send' };
      const line = { when: now(), dir: 'me', from: 'me', text, state: 'sending' };
      (s.chats[peer] ||= []).push(line);
      setTimeout(() => {
        delete line.state;
        line.via = 'direct';
      }, 1500);
      return { sent: true, id: 'x' + s.seq++ };
    },
    '/api/peers/rename': (q) => {
      const p = s.peers.find((x) => x.peer === q.get('peer'));
      const name = (q.get('name') || '').trim();
      if (p) {
        const own = p.given || p.name;
        p.name = name || own;
        p.given = name && name !== own ? own : undefined;
      }
      return { ok: true };
    },
    '/api/peers/knocks': (q) => {
      const peer = q.get('peer');
      const what = q.get('do');
      if (what === 'accept' || what === 'refuse') {
        const k = s.knocks.incoming.find((x) => x.peer === peer);
        if (!k) return { error: 'that request is no longer waiting' };
        s.knocks.incoming = s.knocks.incoming.filter((x) => x !== k);
        if (what === 'accept') s.peers.push({ peer: k.peer, name: k.name, os: k.os, online: true, kind: 'contact', last_seen: now(), unread: 0 });
      }
      if (what === 'cancel') s.knocks.outgoing = s.knocks.outgoing.filter((x) => x.peer !== peer);
      return s.knocks;
    },
    '/api/peers/resolve': (q) =>
      q.get('code') ? { peer: '12D3KooWFoundIiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiii9', claimed_name: 'kitchen-pc' } : { error: 'type a contact code first' },
    '/api/peers/knock': () => {
      s.knocks.outgoing.unshift({ peer: '12D3KooWFoundIiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiii9', name: 'kitchen-pc', code: 'abc', first: now() });
      return { peer: '12D3KooWFoundIiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiii9', claimed_name: 'kitchen-pc', status: 'pending' };
    },
    '/api/peers/cards': (q, req) => {
      if (req.method === 'POST' && !q.get('code')) {
        if (s.cards.length >= 5) return { error: 'this machine already has five contact codes; retire one first' };
        s.cards.push({ code: Math.random().toString(36).slice(2, 11), label: q.get('label') || '', made: now() });
      } else if (req.method === 'POST') {
        const c = s.cards.find((x) => x.code === q.get('code'));
        if (!c) return { error: 'no such contact code' };
        c.label = q.get('label') || '';
      } else if (req.method === 'DELETE') {
        s.cards = s.cards.filter((x) => x.code !== q.get('code'));
      }
      return { cards: s.cards, max: 5, enabled: true };
    },
    '/api/account': () => ({ enabled: true, service: 'https://accounts.example', signed_in: s.signedIn, email: s.signedIn ? 'sam@example.com' : undefined }),
    '/api/account/start': () => ({ sent: true }),
    '/api/account/verify': async (q, req) => {
      const b = await readBody(req);
      if (b.code !== '123456') return { error: 'that code is not right' };
      s.signedIn = true;
      return routes['/api/account']();
    },
    '/api/account/signout': () => {
      s.signedIn = false;
      return routes['/api/account']();
    },
    '/api/account/machines': () => ({ removed: 1 }),
    '/api/users/revoke': (q) => {
      s.peers = s.peers.filter((p) => p.peer !== q.get('id'));
      return [];
    },
    '/api/relays': () => ({
      relays: [
        { name: 'relay-eu-1', region: 'eu', leg: 'tcp', rtt_ms: 38, peer: 'r1' },
        { name: 'relay-us-2', region: '', leg: 'wss', rtt_ms: 121, peer: 'r2' },
      ],
      direct: {},
    }),
    '/api/log': (q) => {
      const since = Number(q.get('since')) || 0;
      const lines = s.log.filter((l) => l.seq > since).slice(0, 300);
      return { lines, next: lines.length ? lines[lines.length - 1].seq : since };
    },
    '/api/natdebug': (q) => {
      if (q.has('on')) s.natdebug = q.get('on') === '1';
      log(`[nat] hole-punch detail ${s.natdebug ? 'on' : 'off'}`);
      return { on: s.natdebug };
    },
    '/api/peers/file/send': async (q, req) => {
      const size = await countBody(req);
      if (!size) return { error: 'that file was empty' };
      const name = q.get('name') || 'upload.bin';
      pushFile(s, q.get('peer'), name, size);
      return { sent: true, name, size };
    },
    '/api/peers/transfers': (q) => ({
      peer: q.get('peer') || '',
      transfers: s.transfers.filter((x) => !q.get('peer') || x.peer === q.get('peer')),
    }),
    '/api/peers/file/viewurl': () => ({ error: 'previews are not part of this stand-in' }),
    '/api/local/reveal': () => ({ error: 'nothing to reveal in this stand-in' }),
  };

  return {
    name: 'zarvane-mock-api',
    configureServer(server) {
      server.middlewares.use(async (req, res, next) => {
        const url = new URL(req.url, 'http://x');
        if (!url.pathname.startsWith('/api/')) return next();
        const open = ['/api/admin/state', '/api/admin/login'].includes(url.pathname);
        if (locked && !s.loggedIn && !open) {
          return send(res, 401, { error: 'sign in to use this interface', need: 'signin' });
        }
        const route = routes[url.pathname];
        if (!route) return send(res, 404, { error: '404 page not found' });
        send(res, 200, await route(url.searchParams, req));
      });
    },
  };
}
