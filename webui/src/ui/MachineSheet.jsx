import { useEffect, useRef, useState } from 'preact/hooks';
import { apiPath, failureText, getJSON, postJSON } from '../lib/api.js';
import { askConfirm } from '../lib/dialog.js';
import { t } from '../lib/i18n.js';
import { Sheet } from './Sheet.jsx';

const WATCH_FIRST_MS = 2500;
const WATCH_EVERY_MS = 1000;
const WATCH_TRIES = 60;

function serviceStatus(s) {
  if (s.self) return t('zv.svcSelf');
  if (s.running) return t('zv.svcRunning');
  if (s.installed) return t('zv.svcStopped');
  return t('zv.svcOff');
}

// After an install from a browser page: reload once the service answers as itself, or at
// once when the address refuses this page (the service took it over with a new cookie).
function watchForService(stopped) {
  let tries = 0;
  const tick = async () => {
    if (stopped() || tries++ >= WATCH_TRIES) return;
    try {
      const res = await fetch(apiPath('/api/service'), { cache: 'no-store' });
      if (res.status === 403) return location.reload();
      const s = await res.json();
      if (s && s.self) return location.reload();
    } catch {
      // not answering yet
    }
    setTimeout(tick, WATCH_EVERY_MS);
  };
  setTimeout(tick, WATCH_FIRST_MS);
}

function ServiceSection({ service, setService }) {
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState('');
  const closed = useRef(false);
  useEffect(() => () => (closed.current = true), []);

  if (!service) {
    return (
      <section class="section">
        <h3>{t('zv.svcSection')}</h3>
        <p class="muted">{t('zv.svcUnavailable')}</p>
      </section>
    );
  }
  if (!service.supported && !service.reason) return null;

  async function install() {
    if (!(await askConfirm(t('zv.svcConfirmInstall')))) return;
    setBusy(true);
    setMessage(t('zv.svcWorking'));
    try {
      const r = await postJSON('/service/install');
      if (r.state) setService(r.state);
      if (r.error) setMessage(r.error);
      else if (r.native) setMessage(t('zv.svcSwitching'));
      else {
        setMessage(t('zv.svcReloading'));
        watchForService(() => closed.current);
      }
    } catch (err) {
      setMessage(failureText(err));
    }
    setBusy(false);
  }

  async function remove() {
    if (!(await askConfirm(t('zv.svcConfirmRemove'), { danger: true }))) return;
    setBusy(true);
    try {
      const r = await postJSON('/service/uninstall');
      if (r.state) setService(r.state);
      if (r.error) setMessage(r.error);
      else if (r.stopping) setMessage(t('zv.svcRemoving'));
      else {
        setMessage(t('zv.svcRemoved'));
        const s = await getJSON('/service');
        if (typeof s.supported === 'boolean') setService(s);
      }
    } catch (err) {
      setMessage(failureText(err));
    }
    setBusy(false);
  }

  const installable = !service.installed && !service.self;
  return (
    <section class="section">
      <h3>{t('zv.svcSection')}</h3>
      {service.supported ? (
        <>
          <div class="row">
            <span class={'dot' + (service.self || service.running ? ' on' : '')} />
            <span>{serviceStatus(service)}</span>
          </div>
          <button class={'btn' + (installable ? ' primary' : '')} disabled={busy} onClick={installable ? install : remove}>
            {installable ? t('zv.svcInstall') : t('zv.svcRemove')}
          </button>
          {installable && (
            <p class="hint">
              {t('zv.svcExplain')} {!service.elevated && t('zv.svcWillPrompt')}
            </p>
          )}
          {message && <p class="message">{message}</p>}
        </>
      ) : (
        <p class="muted">{service.reason}</p>
      )}
    </section>
  );
}

// This machine: its name, version and peer id, the background service and the relays.
export function MachineSheet({ info, service, setService, canRename, loadInfo, saveName, onClose }) {
  const [current, setCurrent] = useState(info.server_name || '');
  const [text, setText] = useState('');
  const [relays, setRelays] = useState(null);
  const [message, setMessage] = useState('');
  const saving = useRef(false);

  useEffect(() => {
    getJSON('/settings')
      .then((r) => {
        if (r.missing) return;
        if (r.error) setMessage(r.error);
        else if (r.server_name) setCurrent(r.server_name);
      })
      .catch((err) => setMessage(failureText(err)));
    getJSON('/relays')
      .then((r) => setRelays(Array.isArray(r.relays) ? r.relays : []))
      .catch(() => setRelays([]));
    loadInfo().catch(() => {});
    getJSON('/service')
      .then((r) => setService(typeof r.supported === 'boolean' ? r : null))
      .catch(() => {});
  }, []);

  async function save() {
    if (saving.current) return;
    saving.current = true;
    setMessage('');
    const r = await saveName(text);
    saving.current = false;
    if (r.error) setMessage(r.error);
    else if (r.name) {
      setCurrent(r.name);
      setText('');
    }
  }

  return (
    <Sheet title={t('zv.server')} onClose={onClose}>
      <section class="section">
        <h3>{t('zv.myName')}</h3>
        {!canRename && (
          <>
            <p class="machine-name">{current || info.server_name || '—'}</p>
            <p class="hint unavailable">{t('zv.renameUnavailable')}</p>
          </>
        )}
        {canRename && (
          <>
            <div class="row">
              <input
                class="field"
                placeholder={current || info.server_name || ''}
                value={text}
                onInput={(e) => setText(e.currentTarget.value)}
                onBlur={save}
                onKeyDown={(e) => e.key === 'Enter' && e.currentTarget.blur()}
              />
              <button class="btn primary" onClick={save}>
                {t('zv.save')}
              </button>
            </div>
            <p class="hint">{t('zv.myNameHint')}</p>
          </>
        )}
        {message && <p class="error">{message}</p>}
      </section>
      <section class="section">
        <h3>{t('zv.thisMachine')}</h3>
        <dl class="facts">
          <dt>{t('zv.version')}</dt>
          <dd class="mono">{info.version || '—'}</dd>
          <dt>{t('zv.peerId')}</dt>
          <dd class="mono wrap">{info.peer_id || '—'}</dd>
        </dl>
      </section>
      <ServiceSection service={service} setService={setService} />
      <section class="section">
        <h3>{t('zv.relays')}</h3>
        {relays && relays.length ? (
          <table class="table">
            <tbody>
              {relays.map((r) => (
                <tr key={r.peer || r.name}>
                  <td>{r.name}</td>
                  <td>{r.region || '—'}</td>
                  <td class="num">{r.rtt_ms} ms</td>
                  <td>{r.leg}</td>
                </tr>
              ))}
            </tbody>
          </table>
        ) : (
          <p class="muted">{t('zv.noRelays')}</p>
        )}
        <p class="hint">{t('zv.relaysHint')}</p>
      </section>
    </Sheet>
  );
}
