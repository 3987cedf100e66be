import { useEffect, useLayoutEffect, useRef } from 'preact/hooks';
import { getJSON } from '../lib/api.js';
import { t } from '../lib/i18n.js';
import { appendLog, logLine } from '../lib/log.js';
import { createStore, useStore } from '../lib/store.js';
import { toast } from '../lib/toast.js';
import { Sheet } from './Sheet.jsx';

const FETCH_MS = 1200;

// Kept while the page lives, so reopening the sheet continues where it stopped.
// natDebug: null while this program has no hole-punch detail switch.
const logState = createStore({ lines: [], since: 0, paused: false, natDebug: false });

async function fetchLog() {
  const s = logState.get();
  if (s.paused) return;
  const r = await getJSON('/log', { since: s.since });
  if (r.error || !Array.isArray(r.lines)) return;
  logState.set((cur) => ({
    ...cur,
    lines: appendLog(cur.lines, r.lines.map(logLine)),
    since: typeof r.next === 'number' ? r.next : cur.since,
  }));
}

async function switchNatDebug(on) {
  try {
    const r = await getJSON('/natdebug', { on: on ? 1 : 0 });
    if (r.error || typeof r.on !== 'boolean') throw new Error(r.error);
    logState.set({ natDebug: r.on });
    toast(t(r.on ? 'zv.natDebugOn' : 'zv.natDebugOff'));
  } catch {
    toast(t('zv.natDebugFail'));
  }
}

// The live process log with the hole-punch detail switch.
export function LogSheet({ onClose }) {
  const s = useStore(logState);
  const box = useRef(null);

  useEffect(() => {
    if (!logState.get().lines.length) logState.set({ since: 0 });
    fetchLog().catch(() => {});
    getJSON('/natdebug')
      .then((r) => {
        if (r.missing) logState.set({ natDebug: null });
        else if (typeof r.on === 'boolean') logState.set({ natDebug: r.on });
      })
      .catch(() => {});
    const id = setInterval(() => fetchLog().catch(() => {}), FETCH_MS);
    return () => clearInterval(id);
  }, []);

  useLayoutEffect(() => {
    if (box.current) box.current.scrollTop = box.current.scrollHeight;
  }, [s.lines]);

  async function copyAll() {
    try {
      await navigator.clipboard.writeText(s.lines.join('\n'));
      toast(t('zv.logCopied'));
    } catch {
      // the clipboard refused
    }
  }

  const foot = (
    <>
      <button class="btn" onClick={() => logState.set({ paused: !s.paused })}>
        {s.paused ? t('zv.logResume') : t('zv.logPause')}
      </button>
      {s.natDebug !== null && (
        <button
          class={'btn' + (s.natDebug ? ' lit' : '')}
          title={t('zv.natDebugTitle')}
          aria-pressed={s.natDebug}
          onClick={() => switchNatDebug(!s.natDebug)}
        >
          {t('zv.natDebug')}
        </button>
      )}
      <button class="btn" onClick={copyAll}>
        {t('zv.logCopy')}
      </button>
    </>
  );

  return (
    <Sheet title={t('zv.log')} onClose={onClose} wide foot={foot}>
      <pre class="logbox" ref={box}>
        {s.lines.length ? s.lines.join('\n') : t('zv.logEmpty')}
      </pre>
      <p class="hint">{t('zv.logHint')}</p>
    </Sheet>
  );
}
