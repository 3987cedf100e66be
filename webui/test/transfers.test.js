import { describe, expect, it } from 'vitest';
import {
  liveTransfers,
  transferBar,
  transferPath,
  transferPercent,
  transferProgress,
  transferRows,
  transferState,
} from '../src/lib/transfers.js';

const tr = (key, values) => (values ? `${key}:${JSON.stringify(values)}` : key);

describe('transfer listings', () => {
  const rows = [{ id: 'x1', name: 'a.txt' }];
  it.each([
    ['the selected peer', { peer: 'P', transfers: rows }, 'P', rows],
    ['no rows', { peer: 'P', transfers: null }, 'P', []],
    ['another peer', { peer: 'Q', transfers: rows }, 'P', null],
    ['nothing selected', { peer: 'P', transfers: rows }, '', null],
    ['an error', { peer: 'P', error: 'bad peer id', transfers: rows }, 'P', null],
  ])('%s', (_, record, selected, out) => expect(transferRows(record, selected)).toEqual(out));
});

describe('cards beside attachment lines', () => {
  const sent = { dir: 'me', attach: { name: 'a.txt', size: 5 } };
  const got = { dir: 'them', attach: { name: 'b.png', size: 9 } };
  const up = { id: 'x1', dir: 'up', name: 'a.txt', size: 5, done: 5, phase: 'sending', failed: false };
  const down = { id: 'x2', dir: 'down', name: 'b.png', size: 9, done: 9, phase: 'sending', failed: false };
  it.each([
    ['an upload already shown as an own line', [up], [sent], []],
    ['a download already shown as their line', [down], [got], []],
    ['a failed upload stays, even with a line', [{ ...up, failed: true }], [sent], ['x1']],
    ['the same file sent again, still moving', [{ ...up, done: 2 }], [sent], ['x1']],
    ['the same file sent again, still staging', [{ ...up, phase: 'staging' }], [sent], ['x1']],
    ['a direction that does not pair', [{ ...up, dir: 'down' }], [sent], ['x1']],
    ['another size', [{ ...up, size: 6 }], [sent], ['x1']],
    ['a text line pairs with nothing', [up], [{ dir: 'me', text: 'a.txt' }], ['x1']],
    ['no conversation yet', [up, down], null, ['x1', 'x2']],
  ])('%s', (_, transfers, messages, ids) =>
    expect(liveTransfers(transfers, messages).map((x) => x.id)).toEqual(ids),
  );
});

describe('transfer card texts', () => {
  it.each([
    [{ size: 200, done: 50 }, '25', 25],
    [{ size: 3, done: 2 }, '67', 66.67],
    [{ size: 10, done: 15 }, '100', 100],
    [{ size: -1, done: 4096 }, '…', 0],
    [{ size: 0, done: 0 }, '…', 0],
    [{ size: 100, done: 40, failed: true }, '!', 40],
  ])('%o is %s%%', (x, pct, bar) => {
    expect(transferPercent(x)).toBe(pct);
    expect(transferBar(x)).toBeCloseTo(bar, 1);
  });

  it.each([
    [{ failed: true, phase: 'sending', dir: 'up' }, 'zv.sendFailed'],
    [{ phase: 'staging', dir: 'up' }, 'zv.staging'],
    [{ phase: 'sending', dir: 'up' }, 'zv.sending'],
    [{ phase: 'sending', dir: 'down' }, 'zv.receiving'],
  ])('state of %o', (x, key) => expect(transferState(x, tr)).toBe(key));

  it.each([
    [{ phase: 'staging', kind: 'direct' }, 'zv.chanLocal', 'zv.chanLocalLong'],
    [{ phase: 'sending', kind: 'direct' }, 'zv.chanDirect', 'zv.chanDirectLong'],
    [
      { phase: 'sending', kind: 'relayed', relay: '12D3KooWRelayPeerIdABCDEFGHIJ' },
      'zv.chanRelayed:{"via":"ABCDEFGHIJ"}',
      'zv.chanRelayed:{"via":"ABCDEFGHIJ"}',
    ],
    [{ phase: 'sending' }, '', '—'],
  ])('path of %o', (x, short, long) => expect(transferPath(x, tr)).toEqual({ short, long }));

  it.each([
    ['running', { size: 2048, done: 1024, rate: 512, eta: 2 }, '1.0 KB / 2.0 KB · 512 B/s · zv.etaLeft:{"time":"2s"}'],
    ['no speed yet', { size: 2048, done: 0, rate: 0, eta: -1 }, '0 B / 2.0 KB'],
    ['size still unknown', { size: -1, done: 100, rate: 100, eta: -1 }, '100 B / ? · 100 B/s'],
    ['failed: no rate or time', { size: 2048, done: 1024, rate: 512, eta: 2, failed: true }, '1.0 KB / 2.0 KB'],
  ])('progress while %s', (_, x, text) => expect(transferProgress(x, tr)).toBe(text));
});
