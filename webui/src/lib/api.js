// How the page talks to the management API. Every request goes below the page's own folder,
// so the page works unchanged at "/" and below a published prefix such as "/m/<token>/".
import { createStore } from './store.js';

// Consecutive transport failures; two in a row raise `gone` (the "not running" bar).
export const backend = createStore({ failures: 0, gone: false });

// The page's folder ("." resolved against its address) without trailing slashes; "" at "/".
export function pageBase(href = location.href) {
  return new URL('.', href).pathname.replace(/\/+$/, '');
}

export function apiPath(path, href = location.href) {
  return pageBase(href) + path;
}

export function wsBase(href = location.href) {
  const u = new URL(href);
  return (u.protocol === 'https:' ? 'wss:' : 'ws:') + '//' + u.host + pageBase(href);
}

// Adds the query values, URL-encoded, skipping undefined ones.
export function withQuery(path, query) {
  if (!query) return path;
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(query)) {
    if (v !== undefined && v !== null) q.append(k, String(v));
  }
  const s = q.toString();
  return s ? path + (path.includes('?') ? '&' : '?') + s : path;
}

export function noteAnswer(store = backend) {
  if (store.get().failures !== 0 || store.get().gone) store.set({ failures: 0, gone: false });
}

export function noteTransportFailure(store = backend) {
  const failures = store.get().failures + 1;
  store.set({ failures, gone: failures >= 2 });
}

// fetch at apiPath(path). Any answer clears the failure count; a request that got no answer
// and was not cancelled by the caller counts one failure.
export async function apiFetch(path, options = {}) {
  try {
    const res = await fetch(apiPath(path), options);
    noteAnswer();
    return res;
  } catch (err) {
    const cancelled = options.signal?.aborted || err?.name === 'AbortError';
    if (!cancelled) noteTransportFailure();
    throw err;
  }
}

// Reads an answer's JSON body; a body that is not JSON gives null.
export async function readJSON(res) {
  try {
    return JSON.parse(await res.text());
  } catch {
    return null;
  }
}

// One API call: "/api" + path with the query, an optional JSON body (sent with its
// Content-Type) or raw body. Resolves to the answer's JSON object; an answer that is not a
// JSON object becomes {error}, with `missing` set when it is the plain 404 of a route this
// program does not have, and a 401 always carries its `need` word. A transport failure
// rejects.
export async function call(path, { method = 'GET', query, json, body, signal, cache } = {}) {
  const options = { method, signal, cache };
  if (json !== undefined) {
    options.headers = { 'Content-Type': 'application/json' };
    options.body = JSON.stringify(json);
  } else if (body !== undefined) {
    options.body = body;
  }
  const res = await apiFetch(withQuery('/api' + path, query), options);
  const data = await readJSON(res);
  if (data === null || typeof data !== 'object') {
    const r = { error: `the program answered ${res.status}` };
    if (res.status === 404) r.missing = true;
    if (res.status === 401) r.need = 'signin';
    return r;
  }
  if (res.status === 401 && typeof data.need !== 'string') return { ...data, need: 'signin' };
  return data;
}

export const getJSON = (path, query, extra) => call(path, { query, ...extra });
export const postJSON = (path, query, extra) => call(path, { method: 'POST', query, ...extra });

// The text to show for a failed action: the answer's error, or the transport failure's text.
export function failureText(err) {
  return err?.message || String(err);
}
