// The reload guard. The management API refuses a page whose cross-site cookie no longer
// matches (the program restarted with a new one) with 403 and "X-Halvik-Reload: 1"; the page
// then reloads itself to fetch a fresh cookie, at most once every 10 s across reloads of the
// same tab.
export const LAST_RELOAD_KEY = 'halvik.lastReload';
const MIN_GAP_MS = 10000;

// Decides on one answer and, when a reload is due, notes the time and reloads.
export function makeReloadGuard({ storage, reload, now = () => Date.now() }) {
  return function check(res) {
    if (res.status !== 403 || res.headers.get('X-Halvik-Reload') !== '1') return false;
    let last = 0;
    try {
      last = parseInt(storage.getItem(LAST_RELOAD_KEY) || '0', 10) || 0;
    } catch {
      // storage not available: treat as never reloaded
    }
    const t = now();
    if (t - last <= MIN_GAP_MS) return false;
    try {
      storage.setItem(LAST_RELOAD_KEY, String(t));
    } catch {
      // ignored
    }
    reload();
    return true;
  };
}

// Wraps the page's fetch; the answer still goes to the caller.
export function installReloadGuard(win = window) {
  let storage = null;
  try {
    storage = win.sessionStorage;
  } catch {
    // a browser that refuses storage: every due reload happens
  }
  const check = makeReloadGuard({
    storage,
    reload: () => win.location.reload(),
  });
  const inner = win.fetch.bind(win);
  win.fetch = async (...args) => {
    const res = await inner(...args);
    check(res);
    return res;
  };
}
