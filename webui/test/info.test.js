import { describe, expect, it } from 'vitest';
import { nameFromTitle, readInfo } from '../src/lib/info.js';

const PEER = '12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN';

// A stand-in for getJSON that answers from a table of paths and records what was asked.
function answers(table) {
  const asked = [];
  const get = async (path) => {
    asked.push(path);
    if (!(path in table)) throw new Error(`unexpected ${path}`);
    const a = table[path];
    if (a instanceof Error) throw a;
    return a;
  };
  return { get, asked };
}

const missing = { error: 'the program answered 404', missing: true };
const refused = { error: 'sign in to use this interface', need: 'signin' };

describe('nameFromTitle', () => {
  it.each([
    ['Zarvane · desk-7', 'desk-7'],
    ['Zarvane · host · with dots ', 'host · with dots'],
    ['halvik', ''],
    ['', ''],
  ])('%j', (title, name) => expect(nameFromTitle(title)).toBe(name));
});

describe('readInfo', () => {
  const title = () => 'Zarvane · desk-7';

  it('takes the whole answer of /info and asks nothing else', async () => {
    const whole = { zarvane: true, server_name: 'desk', version: '1.2.3', peer_id: PEER };
    const { get, asked } = answers({ '/info': whole });
    expect(await readInfo({ get, title })).toEqual({ info: whole });
    expect(asked).toEqual(['/info']);
  });

  it.each([
    ['/info refused', { '/info': refused }, { need: 'signin' }],
    ['/identity refused', { '/info': missing, '/identity': refused }, { need: 'signin' }],
    [
      'no /info: the identity and the title',
      { '/info': missing, '/identity': { peer: PEER, path: '/x', persistent: true } },
      { info: { zarvane: true, partial: true, peer_id: PEER, server_name: 'desk-7' } },
    ],
    ['no /info and no peer id', { '/info': missing, '/identity': { peer: '' } }, {}],
    ['no /info and no /identity', { '/info': missing, '/identity': missing }, {}],
    ['/info failing for another reason', { '/info': { error: 'the program answered 500' } }, {}],
  ])('%s', async (_, table, want) => {
    expect(await readInfo({ get: answers(table).get, title })).toEqual(want);
  });

  it('passes a transport failure on', async () => {
    const { get } = answers({ '/info': new TypeError('Failed to fetch') });
    await expect(readInfo({ get, title })).rejects.toThrow('Failed to fetch');
  });
});
