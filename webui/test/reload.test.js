import { describe, expect, it, vi } from 'vitest';
import { LAST_RELOAD_KEY, makeReloadGuard } from '../src/lib/reload.js';

function memoryStorage(initial = {}) {
  const m = new Map(Object.entries(initial));
  return { getItem: (k) => (m.has(k) ? m.get(k) : null), setItem: (k, v) => m.set(k, v), m };
}
const refusal = (status = 403, header = '1') =>
  new Response('{}', { status, headers: header === null ? {} : { 'X-Halvik-Reload': header } });

describe('reload guard', () => {
  it('reloads at most once in 10 s, remembering the time across reloads', () => {
    const storage = memoryStorage();
    const reload = vi.fn();
    let now = 1_000_000;
    const check = makeReloadGuard({ storage, reload, now: () => now });
    expect(check(refusal())).toBe(true);
    expect(storage.getItem(LAST_RELOAD_KEY)).toBe('1000000');
    now += 9_000;
    // A fresh guard after the reload reads the time the first one stored.
    expect(makeReloadGuard({ storage, reload, now: () => now })(refusal())).toBe(false);
    now += 1_001;
    expect(check(refusal())).toBe(true);
    expect(reload).toHaveBeenCalledTimes(2);
  });

  it.each([
    ['403 without the header', refusal(403, null)],
    ['403 with another value', refusal(403, '0')],
    ['401 with the header', refusal(401)],
    ['200', new Response('{}')],
  ])('leaves %s alone', (_, res) => {
    const reload = vi.fn();
    expect(makeReloadGuard({ storage: memoryStorage(), reload })(res)).toBe(false);
    expect(reload).not.toHaveBeenCalled();
  });

  it('still reloads when storage refuses to be read or written', () => {
    const reload = vi.fn();
    const broken = {
      getItem: () => {
        throw new Error('denied');
      },
      setItem: () => {
        throw new Error('denied');
      },
    };
    expect(makeReloadGuard({ storage: broken, reload })(refusal())).toBe(true);
    expect(reload).toHaveBeenCalledOnce();
  });
});
