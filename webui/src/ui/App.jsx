import { useEffect, useState } from 'preact/hooks';
import { postJSON } from '../lib/api.js';
import { lang, t } from '../lib/i18n.js';
import { readInfo } from '../lib/info.js';
import { useStore } from '../lib/store.js';
import { Gate } from './Gate.jsx';
import { ZarvaneView } from './Main.jsx';
import { TitleBar } from './TitleBar.jsx';

const RETRY_MS = 2000;

// The shell: asks what this machine is (lib/info.js) and shows the sign-in gate or the main
// screen; until an answer comes it shows the connecting header and asks again.
export function App() {
  const code = useStore(lang);
  const [view, setView] = useState('connecting');
  const [info, setInfo] = useState(null);

  useEffect(() => {
    postJSON('/lang', { value: code })
      .then((r) => {
        if (r && r.title) document.title = r.title;
      })
      .catch(() => {});
  }, [code]);

  async function choose() {
    try {
      const r = await readInfo();
      if (r.need) {
        setView('gate');
        return;
      }
      if (r.info) {
        setInfo(r.info);
        setView('main');
        return;
      }
    } catch {
      // no answer yet: keep showing the connecting header
    }
    setTimeout(choose, RETRY_MS);
  }

  useEffect(() => {
    choose();
  }, []);

  return (
    <div class="app">
      <TitleBar />
      {view === 'main' ? (
        <ZarvaneView first={info} onLocked={() => setView('gate')} />
      ) : (
        <header class="topbar">
          <div class="brand">Zarvane</div>
          <div class="muted">{t('app.connecting')}</div>
        </header>
      )}
      {view === 'gate' && (
        <Gate
          onSuccess={() => {
            setView('connecting');
            choose();
          }}
        />
      )}
    </div>
  );
}
