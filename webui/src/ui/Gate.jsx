import { useEffect, useState } from 'preact/hooks';
import { apiFetch, failureText, getJSON, postJSON, readJSON } from '../lib/api.js';
import { refusalNeed } from '../lib/gate.js';
import { t } from '../lib/i18n.js';
import { FocusInput } from './FocusInput.jsx';
import { LangPicker } from './LangPicker.jsx';

// The sign-in card shown when the management API refuses this browser. With a management
// password set it asks for that password.
export function Gate({ onSuccess }) {
  const [stage, setStage] = useState('');
  const [admin, setAdmin] = useState({});
  const [pass, setPass] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);

  async function accessCheck() {
    try {
      const res = await apiFetch('/api/info');
      const body = await readJSON(res);
      const need = refusalNeed(res.status, body);
      if (need === null) {
        onSuccess();
        return;
      }
      // "signin" asks for the management password.
      setStage(need === 'signin' ? 'pass' : need);
      setError(need === 'signin' ? '' : body?.error || '');
    } catch (err) {
      setStage('pass');
      setError(failureText(err));
    }
  }

  useEffect(() => {
    (async () => {
      try {
        const state = await getJSON('/admin/state');
        if (!state.error) setAdmin(state);
        if (state.locked === true && state.in !== true) {
          setStage('pass');
          return;
        }
      } catch {
        // the access check below decides
      }
      await accessCheck();
    })();
  }, []);

  async function signIn() {
    if (busy || !pass) return;
    setBusy(true);
    setError('');
    try {
      const r = await postJSON('/admin/login', undefined, { json: { pass } });
      if (r.error) setError(r.error);
      else onSuccess();
    } catch (err) {
      setError(failureText(err));
    } finally {
      setBusy(false);
    }
  }

  return (
    <div class="scrim dark">
      <div class="gate" role="dialog" aria-label={t('admin.lockTitle')}>
        <div class="row between">
          <h2>{t('admin.lockTitle')}</h2>
          <LangPicker />
        </div>
        {stage === 'pass' && (
          <>
            <p class="muted">{t('admin.lockWhy')}</p>
            <FocusInput
              type="password"
              autocomplete="current-password"
              placeholder={t('admin.passPlaceholder')}
              value={pass}
              onInput={(e) => setPass(e.currentTarget.value)}
              onKeyDown={(e) => e.key === 'Enter' && signIn()}
            />
            <button class="btn primary block" disabled={!pass || busy} onClick={signIn}>
              {t('admin.signIn')}
            </button>
            {admin.pinned && <p class="hint">{t('admin.pinned')}</p>}
          </>
        )}
        {stage === 'off' && <p>{t('admin.remoteOff')}</p>}
        {stage === 'denied' && <p>{t('admin.notGranted')}</p>}
        {error && <p class="error">{error}</p>}
      </div>
    </div>
  );
}
