import { afterEach, describe, expect, it, vi } from 'vitest';
import { apiFetch, apiPath, backend, call, withQuery, wsBase } from '../src/lib/api.js';

describe('request addresses', () => {
  it.each([
    ['http://127.0.0.1:34120/', '/api/peers', 'ws://127.0.0.1:34120'],
    ['http://127.0.0.1:34120/index.html', '/api/peers', 'ws://127.0.0.1:34120'],
    ['https://web.example/m/tok3n/', '/m/tok3n/api/peers', 'wss://web.example/m/tok3n'],
    ['https://web.example/m/tok3n/index.html?x=1#frag', '/m/tok3n/api/peers', 'wss://web.example/m/tok3n'],
    ['http://[::1]:8080//', '/api/peers', 'ws://[::1]:8080'],
  ])('page %s', (href, path, ws) => {
    expect(apiPath('/api/peers', href)).toBe(path);
    expect(wsBase(href)).toBe(ws);
  });

  it('encodes query values and skips absent ones', () => {
    expect(withQuery('/api/peers/chat/send', { peer: 'a b', text: 'x&y=1 ✓', gone: undefined })).toBe(
      '/api/peers/chat/send?peer=a+b&text=x%26y%3D1+%E2%9C%93',
    );
    expect(withQuery('/api/x', {})).toBe('/api/x');
  });
});

describe('failure counter', () => {
  const answer = (body, status = 200) => Promise.resolve(new Response(body, { status }));

  afterEach(() => {
    vi.unstubAllGlobals();
    backend.set({ failures: 0, gone: false });
  });

  it('raises the flag at the second failure in a row and clears it on any answer', async () => {
    const fetch = vi.fn(() => Promise.reject(new TypeError('Failed to fetch')));
    vi.stubGlobal('fetch', fetch);
    vi.stubGlobal('location', { href: 'http://127.0.0.1:34120/' });
    await expect(apiFetch('/api/info')).rejects.toThrow();
    expect(backend.get()).toEqual({ failures: 1, gone: false });
    await expect(apiFetch('/api/info')).rejects.toThrow();
    expect(backend.get().gone).toBe(true);

    fetch.mockImplementation(() => answer('nope', 500));
    await apiFetch('/api/info');
    expect(backend.get()).toEqual({ failures: 0, gone: false });
  });

  it('does not count a request the caller cancelled', async () => {
    const ctl = new AbortController();
    ctl.abort();
    vi.stubGlobal('fetch', () => Promise.reject(new DOMException('aborted', 'AbortError')));
    vi.stubGlobal('location', { href: 'http://127.0.0.1:34120/' });
    await expect(apiFetch('/api/info', { signal: ctl.signal })).rejects.toThrow();
    await expect(apiFetch('/api/info', { signal: ctl.signal })).rejects.toThrow();
    expect(backend.get()).toEqual({ failures: 0, gone: false });
  });

  it('sends JSON bodies with their type and turns a non-JSON answer into an error', async () => {
    const fetch = vi.fn(() => answer('404 page not found', 404));
    vi.stubGlobal('fetch', fetch);
    vi.stubGlobal('location', { href: 'https://web.example/m/t/' });
    const r = await call('/admin/login', { method: 'POST', json: { pass: 'pw' } });
    expect(r).toEqual({ error: 'the program answered 404', missing: true });
    const [url, options] = fetch.mock.calls[0];
    expect(url).toBe('/m/t/api/admin/login');
    expect(options).toMatchObject({
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: '{"pass":"pw"}',
    });
  });
});

describe('answers that are not the route\'s own', () => {
  afterEach(() => vi.unstubAllGlobals());

  it.each([
    ['a route this program lacks', 404, '404 page not found\n', { error: 'the program answered 404', missing: true }],
    ['a route\'s own 404', 404, '{"error":"no such peer"}', { error: 'no such peer' }],
    ['the sign-in gate', 401, '{"error":"sign in to use this interface","need":"signin"}',
      { error: 'sign in to use this interface', need: 'signin' }],
    ['a 401 without a need word', 401, '{"error":"no"}', { error: 'no', need: 'signin' }],
    ['a 401 that is not JSON', 401, 'Unauthorized', { error: 'the program answered 401', need: 'signin' }],
    ['a server failure', 500, 'boom', { error: 'the program answered 500' }],
  ])('%s', async (_, status, body, want) => {
    vi.stubGlobal('fetch', () => Promise.resolve(new Response(body, { status })));
    vi.stubGlobal('location', { href: 'http://127.0.0.1:34120/' });
    expect(await call('/peers')).toEqual(want);
  });
});
