import { describe, expect, it, vi } from 'vitest';
import { forgetOffline, forgetPeer, groupPeers, keepValue, repeatedNames } from '../src/lib/peers.js';

const row = (peer, kind, extra = {}) => ({ peer, name: peer, kind, online: false, ...extra });

describe('peer groups', () => {
  it('shows the device and contact groups even without a list', () => {
    for (const answer of [null, undefined, {}, []]) {
      expect(groupPeers(answer).map((g) => [g.kind, g.rows.length])).toEqual([
        ['device', 0],
        ['contact', 0],
      ]);
    }
  });

  it('keeps the server order within groups and adds the other groups only with rows', () => {
    const peers = [row('d2', 'device'), row('o1', 'otherapp'), row('d1', 'device'), row('c1', 'contact')];
    expect(groupPeers(peers).map((g) => [g.label, g.rows.map((p) => p.peer)])).toEqual([
      ['zv.groupDevices', ['d2', 'd1']],
      ['zv.groupContacts', ['c1']],
      ['zv.groupOtherApp', ['o1']],
    ]);
  });

  it('finds the names that need the end of their id', () => {
    const peers = [row('a', 'device', { name: 'pc' }), row('b', 'contact', { name: 'pc' }), row('c', 'other')];
    expect([...repeatedNames(peers)]).toEqual(['pc']);
  });

  it('sends a keep value only when a box is ticked', () => {
    expect(keepValue(new Set())).toBeUndefined();
    expect(keepValue(new Set(['A', 'B']))).toBe('A,B');
  });
});

describe('forgetting', () => {
  const recorder = (answers = {}) => {
    const calls = [];
    const call = vi.fn(async (path, opts) => {
      calls.push([path, opts.method || 'GET', opts.query]);
      return answers[path] || {};
    });
    return { call, calls };
  };

  it('drops an own device from the account before revoking it', async () => {
    const { call, calls } = recorder();
    expect(await forgetPeer(row('D', 'device'), call)).toEqual({ ok: true });
    expect(calls).toEqual([
      ['/account/machines', 'DELETE', { peer: 'D' }],
      ['/users/revoke', 'GET', { id: 'D' }],
    ]);
  });

  it('leaves a device authorised when the account drop fails', async () => {
    const { call, calls } = recorder({ '/account/machines': { error: 'not signed in' } });
    expect(await forgetPeer(row('D', 'device'), call)).toEqual({ ok: false, error: 'not signed in' });
    expect(calls.map((c) => c[0])).toEqual(['/account/machines']);
  });

  it('reports a request that got no answer', async () => {
    const call = vi.fn(() => Promise.reject(new TypeError('Failed to fetch')));
    expect(await forgetPeer(row('C', 'contact'), call)).toEqual({ ok: false, error: 'Failed to fetch' });
  });

  it('clears offline machines but never an own device, counting the forgotten', async () => {
    const peers = [
      row('D', 'device'),
      row('C1', 'contact'),
      row('C2', 'contact', { online: true }),
      row('O', 'other'),
      row('X', 'otherapp'),
    ];
    let n = 0;
    const call = vi.fn(async (path, opts) => {
      if (++n === 2) throw new TypeError('Failed to fetch');
      return {};
    });
    expect(await forgetOffline(peers, call)).toBe(2);
    expect(call.mock.calls.map(([p, o]) => [p, o.query.id])).toEqual([
      ['/users/revoke', 'C1'],
      ['/users/revoke', 'O'],
      ['/users/revoke', 'X'],
    ]);
  });
});
