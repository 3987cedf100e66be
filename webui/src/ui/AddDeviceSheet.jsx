import { useEffect, useState } from 'preact/hooks';
import { call, failureText, getJSON, postJSON } from '../lib/api.js';
import { agoText, tail } from '../lib/format.js';
import { t } from '../lib/i18n.js';
import { Sheet } from './Sheet.jsx';

const DEFAULT_MAX = 5;
const COPIED_MS = 1600;

function IncomingKnocks({ knocks, onAnswer, busy }) {
  if (!knocks.length) return null;
  return (
    <section class="section">
      <h3>{t('zv.knocksIn')}</h3>
      {knocks.map((k) => (
        <div class="item" key={k.peer}>
          <div class="item-text">
            <div>
              <strong>{k.name || tail(k.peer, 10)}</strong> <span class="tag">{t('zv.claimed')}</span>
            </div>
            <div class="muted small">
              {[k.os, k.code && t('zv.viaCode', { code: k.code }), agoText(k.at)]
                .filter(Boolean)
                .join(' · ')}
            </div>
            <div class="mono small muted wrap">{k.peer}</div>
          </div>
          <div class="row">
            <button class="btn primary" disabled={busy} onClick={() => onAnswer(k.peer, 'accept')}>
              {t('zv.knockAccept')}
            </button>
            <button class="btn" disabled={busy} onClick={() => onAnswer(k.peer, 'refuse')}>
              {t('zv.knockRefuse')}
            </button>
          </div>
        </div>
      ))}
      <p class="hint">{t('zv.knocksInHint')}</p>
    </section>
  );
}

function OutgoingKnocks({ knocks, onAnswer, busy }) {
  if (!knocks.length) return null;
  return (
    <section class="section">
      <h3>{t('zv.knocksOut')}</h3>
      {knocks.map((k) => (
        <div class="item" key={k.peer}>
          <div class="item-text">
            <strong>{k.name || tail(k.peer, 10)}</strong>
            <div class="muted small">
              {[k.code && t('zv.viaCode', { code: k.code }), agoText(k.first)].filter(Boolean).join(' · ')}
            </div>
            {k.last_err && (
              <div class="warn-text small" title={k.last_err}>
                {t('zv.knockUndelivered')}
              </div>
            )}
          </div>
          <button class="btn" disabled={busy} onClick={() => onAnswer(k.peer, 'cancel')}>
            {t('zv.knockCancel')}
          </button>
        </div>
      ))}
      <p class="hint">{t('zv.knocksOutHint')}</p>
    </section>
  );
}

function AddByCode({ loadKnocks, loadPeers }) {
  const [code, setCode] = useState('');
  const [found, setFound] = useState(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');

  async function lookUp() {
    const c = code.trim();
    if (!c || busy) return;
    setBusy(true);
    setError('');
    try {
      const r = await getJSON('/peers/resolve', { code: c });
      if (r.missing) setError(t('zv.addUnavailable'));
      else if (r.error) setError(r.error);
      else setFound({ peer: r.peer, claimed_name: r.claimed_name });
    } catch (err) {
      setError(failureText(err));
    }
    setBusy(false);
  }

  async function knock() {
    if (busy) return;
    setBusy(true);
    setError('');
    try {
      const r = await postJSON('/peers/knock', { code: code.trim() });
      if (r.error) {
        setError(r.missing ? t('zv.addUnavailable') : r.error);
      } else {
        setCode('');
        setFound(null);
        loadKnocks().catch(() => {});
        if (r.status === 'accepted') loadPeers().catch(() => {});
      }
    } catch (err) {
      setError(failureText(err));
    }
    setBusy(false);
  }

  return (
    <section class="section">
      <h3>{t('zv.addByCode')}</h3>
      {found ? (
        <div class="item">
          <div class="item-text">
            <div>
              <strong>{found.claimed_name || tail(found.peer, 10)}</strong>{' '}
              <span class="tag">{t('zv.claimed')}</span>
            </div>
            <div class="mono small muted wrap">{found.peer}</div>
          </div>
          <div class="row">
            <button class="btn primary" disabled={busy} onClick={knock}>
              {t('zv.addSend')}
            </button>
            <button class="btn" disabled={busy} onClick={() => setFound(null)}>
              {t('zv.cancel')}
            </button>
          </div>
        </div>
      ) : (
        <>
          <div class="row">
            <input
              class="field mono"
              placeholder={t('zv.addByCodePh')}
              value={code}
              onInput={(e) => setCode(e.currentTarget.value)}
              onKeyDown={(e) => e.key === 'Enter' && lookUp()}
            />
            <button class="btn primary" disabled={busy || !code.trim()} onClick={lookUp}>
              {t('zv.addLookUp')}
            </button>
          </div>
          <p class="hint">{t('zv.addByCodeHint')}</p>
        </>
      )}
      {error && <p class="error">{error}</p>}
    </section>
  );
}

function Cards({ cards, setCards }) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [copied, setCopied] = useState('');
  const list = cards.list;
  const max = cards.max;

  async function change(method, query) {
    setBusy(true);
    setError('');
    try {
      const r = await call('/peers/cards', { method, query });
      if (r.error) setError(r.error);
      else setCards((c) => ({ ...c, list: Array.isArray(r.cards) ? r.cards : [] }));
    } catch (err) {
      setError(failureText(err));
    }
    setBusy(false);
  }

  async function copy(code) {
    try {
      await navigator.clipboard.writeText(code);
      setCopied(code);
      setTimeout(() => setCopied((c) => (c === code ? '' : c)), COPIED_MS);
    } catch {
      // the clipboard refused: nothing to show
    }
  }

  return (
    <section class="section">
      <h3>{t('zv.cards')}</h3>
      <p class="hint">{t('zv.cardsHint')}</p>
      {!list.length && <p class="muted">{t('zv.cardsNone')}</p>}
      {list.map((c) => (
        <div class="item card-row" key={c.code}>
          <span class="mono code">{c.code}</span>
          <input
            class="field slim"
            placeholder={t('zv.cardLabelPh')}
            defaultValue={c.label || ''}
            onChange={(e) => change('POST', { code: c.code, label: e.currentTarget.value.trim() })}
          />
          <button class="btn" onClick={() => copy(c.code)}>
            {copied === c.code ? t('zv.copied') : t('zv.copy')}
          </button>
          <button class="btn" disabled={busy} onClick={() => change('DELETE', { code: c.code })}>
            {t('zv.cardRetire')}
          </button>
        </div>
      ))}
      <div class="row">
        <button class="btn primary" disabled={busy || list.length >= max} onClick={() => change('POST')}>
          {t('zv.cardNew')}
        </button>
        <span class="muted small">
          {list.length} / {max}
        </span>
      </div>
      {error && <p class="error">{error}</p>}
    </section>
  );
}

// The "Add a device" sheet: knocks both ways, adding by a contact code, own contact codes.
export function AddDeviceSheet({ absent, knocks, setKnocks, loadKnocks, loadPeers, onClose }) {
  const [cards, setCards] = useState({ list: [], max: DEFAULT_MAX, enabled: false });
  const [loadError, setLoadError] = useState('');
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    loadKnocks().catch(() => {});
    getJSON('/settings')
      .then((r) => !r.missing && r.error && setLoadError(r.error))
      .catch((err) => setLoadError(failureText(err)));
    getJSON('/peers/cards')
      .then((r) => {
        if (r.missing) return;
        if (r.error) {
          setLoadError(r.error);
          return;
        }
        setCards({
          list: Array.isArray(r.cards) ? r.cards : [],
          max: r.max > 0 ? r.max : DEFAULT_MAX,
          enabled: r.enabled === true,
        });
      })
      .catch((err) => setLoadError(failureText(err)));
  }, []);

  async function answer(peer, what) {
    setBusy(true);
    try {
      const r = await getJSON('/peers/knocks', { do: what, peer });
      if (r.error) setLoadError(r.error);
      else setKnocks(r);
      if (what === 'accept') loadPeers().catch(() => {});
    } catch (err) {
      setLoadError(failureText(err));
    }
    setBusy(false);
  }

  return (
    <Sheet title={t('zv.addFriend')} onClose={onClose}>
      {absent.knocks ? (
        <p class="muted unavailable">{t('zv.addUnavailable')}</p>
      ) : (
        <>
          <IncomingKnocks knocks={knocks.incoming} onAnswer={answer} busy={busy} />
          <AddByCode loadKnocks={loadKnocks} loadPeers={loadPeers} />
          <OutgoingKnocks knocks={knocks.outgoing} onAnswer={answer} busy={busy} />
          {cards.enabled && <Cards cards={cards} setCards={setCards} />}
          {loadError && <p class="error">{loadError}</p>}
        </>
      )}
    </Sheet>
  );
}
