import { useEffect, useState } from 'preact/hooks';
import { failureText, postJSON } from '../lib/api.js';
import { tail } from '../lib/format.js';
import { t } from '../lib/i18n.js';
import { keepValue } from '../lib/peers.js';
import { Sheet } from './Sheet.jsx';

function SignOut({ peers, onDone, onCancel }) {
  const devices = (peers || []).filter((p) => p.kind === 'device');
  const [keep, setKeep] = useState(new Set());
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');

  function toggle(peer) {
    const next = new Set(keep);
    if (next.has(peer)) next.delete(peer);
    else next.add(peer);
    setKeep(next);
  }

  async function signOut() {
    setBusy(true);
    setError('');
    try {
      const r = await postJSON('/account/signout', { keep: keepValue(keep) });
      if (r.error) setError(r.error);
      else onDone(r);
    } catch (err) {
      setError(failureText(err));
    }
    setBusy(false);
  }

  return (
    <Sheet title={t('zv.leaveTitle')} onClose={onCancel}>
      <p>{t('zv.leaveWhat')}</p>
      {devices.length ? (
        devices.map((p) => (
          <label class="check" key={p.peer}>
            <input type="checkbox" checked={keep.has(p.peer)} onChange={() => toggle(p.peer)} />
            <span>{p.name}</span> <span class="mono muted small">{tail(p.peer, 10)}</span>
          </label>
        ))
      ) : (
        <p class="muted">{t('zv.leaveNone')}</p>
      )}
      <p class="muted">{t('zv.leaveKept', { n: keep.size, m: devices.length - keep.size })}</p>
      <div class="row end">
        <button class="btn" onClick={onCancel}>
          {t('zv.cancel')}
        </button>
        <button class="btn danger" disabled={busy} onClick={signOut}>
          {t('zv.acctSignOut')}
        </button>
      </div>
      {error && <p class="error">{error}</p>}
    </Sheet>
  );
}

// The account sheet: sign in with an e-mailed code, or see the account and sign out.
export function AccountSheet({ absent, account, setAccount, loadAccount, peers, loadPeers, onClose }) {
  const [stage, setStage] = useState('email');
  const [email, setEmail] = useState('');
  const [code, setCode] = useState('');
  const [message, setMessage] = useState('');
  const [busy, setBusy] = useState(false);
  const [leaving, setLeaving] = useState(false);

  useEffect(() => {
    loadAccount().catch(() => {});
  }, []);

  async function run(fn) {
    setBusy(true);
    setMessage('');
    try {
      await fn();
    } catch (err) {
      setMessage(failureText(err));
    }
    setBusy(false);
  }

  const sendCode = () =>
    run(async () => {
      const address = email.trim();
      const r = await postJSON('/account/start', undefined, { json: { email: address } });
      if (r.error) {
        setMessage(r.error);
        return;
      }
      setStage('code');
      setMessage(t('zv.acctCodeSent', { email: address }));
    });

  const verify = () =>
    run(async () => {
      const r = await postJSON('/account/verify', undefined, { json: { code: code.trim() } });
      if (r.error) {
        setMessage(r.error);
        return;
      }
      setAccount(r);
      setCode('');
      setStage('email');
      loadPeers().catch(() => {});
    });

  if (leaving) {
    return (
      <SignOut
        peers={peers}
        onCancel={() => setLeaving(false)}
        onDone={(r) => {
          setAccount(r);
          setLeaving(false);
          setStage('email');
          setMessage('');
          loadPeers().catch(() => {});
        }}
      />
    );
  }

  let body;
  if (account.enabled === false) {
    body = <p>{t('zv.acctOff')}</p>;
  } else if (account.signed_in) {
    body = (
      <>
        <p>
          {t('zv.acctSignedInAs')} <strong>{account.email}</strong>
        </p>
        <button class="btn danger" onClick={() => setLeaving(true)}>
          {t('zv.acctSignOut')}
        </button>
        <p class="hint">{t('zv.acctHint')}</p>
      </>
    );
  } else if (stage === 'email') {
    body = (
      <>
        <h3>{t('zv.acctSignIn')}</h3>
        <div class="row">
          <input
            class="field"
            type="email"
            autocomplete="email"
            placeholder={t('zv.acctEmail')}
            value={email}
            onInput={(e) => setEmail(e.currentTarget.value)}
            onKeyDown={(e) => e.key === 'Enter' && email.trim() && !busy && sendCode()}
          />
          <button class="btn primary" disabled={busy || !email.trim()} onClick={sendCode}>
            {t('zv.acctSend')}
          </button>
        </div>
        <p class="hint">{t('zv.acctHint')}</p>
      </>
    );
  } else {
    body = (
      <>
        <h3>{t('zv.acctCode')}</h3>
        <div class="row">
          <input
            class="field mono"
            inputmode="numeric"
            autocomplete="one-time-code"
            placeholder={t('zv.acctCodePh')}
            value={code}
            onInput={(e) => setCode(e.currentTarget.value)}
            onKeyDown={(e) => e.key === 'Enter' && code.trim() && !busy && verify()}
          />
          <button class="btn primary" disabled={busy || !code.trim()} onClick={verify}>
            {t('zv.acctVerify')}
          </button>
        </div>
        <button
          class="link-btn"
          onClick={() => {
            setStage('email');
            setMessage('');
          }}
        >
          {t('zv.acctBack')}
        </button>
      </>
    );
  }

  return (
    <Sheet title={t('zv.account')} onClose={onClose}>
      {absent.account ? <p class="muted unavailable">{t('zv.acctUnavailable')}</p> : body}
      {message && <p class="message">{message}</p>}
    </Sheet>
  );
}
