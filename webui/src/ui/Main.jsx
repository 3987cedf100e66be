import { useCallback, useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { backend, call, failureText, getJSON, postJSON } from '../lib/api.js';
import { askConfirm } from '../lib/dialog.js';
import { t } from '../lib/i18n.js';
import { readInfo } from '../lib/info.js';
import { forgetOffline, forgetPeer, offlineContacts } from '../lib/peers.js';
import { startPolling } from '../lib/poll.js';
import { createChannelSocket } from '../lib/socket.js';
import { conversationLines } from '../lib/thread.js';
import { transferRows } from '../lib/transfers.js';
import { useStore } from '../lib/store.js';
import { dismissToast, toast, toastSlot } from '../lib/toast.js';
import { AccountSheet } from './AccountSheet.jsx';
import { AddDeviceSheet } from './AddDeviceSheet.jsx';
import { Conversation } from './Conversation.jsx';
import { Dialog } from './Dialog.jsx';
import { Header } from './Header.jsx';
import { LogSheet } from './LogSheet.jsx';
import { MachineSheet } from './MachineSheet.jsx';
import { PeerColumn } from './PeerColumn.jsx';

const noKnocks = { incoming: [], outgoing: [] };
const knocksOf = (r) => ({
  incoming: Array.isArray(r.incoming) ? r.incoming : [],
  outgoing: Array.isArray(r.outgoing) ? r.outgoing : [],
});

// The screen the user lives in: this machine's header, the peer column and the conversation
// with the selected peer, with the sheets that open from them.
export function ZarvaneView({ first, onLocked }) {
  const [info, setInfo] = useState(first || {});
  const [peers, setPeers] = useState(null);
  const [selected, setSelected] = useState('');
  const [messages, setMessages] = useState([]);
  const [transfers, setTransfers] = useState([]);
  const [knocks, setKnocks] = useState(noKnocks);
  const [account, setAccount] = useState({});
  const [service, setService] = useState(null);
  const [sheet, setSheet] = useState('');
  const [drawer, setDrawer] = useState(false);
  // The areas whose routes this program does not have yet: {peers, knocks, account, settings}.
  const [absent, setAbsent] = useState({});
  const absentRef = useRef(absent);
  absentRef.current = absent;
  const lacks = (area) => setAbsent((a) => (a[area] ? a : { ...a, [area]: true }));
  const gone = useStore(backend).gone;
  const note = useStore(toastSlot);

  const socket = useMemo(() => createChannelSocket(), []);
  const sel = useRef('');
  sel.current = selected;
  const peersRef = useRef(null);
  peersRef.current = peers;
  const chosen = useRef(false);

  const loadInfo = useCallback(async () => {
    const r = await readInfo();
    // A refusal with a need word: the sign-in has run out, so the shell shows the gate.
    if (r.need) onLocked();
    else if (r.info) setInfo(r.info);
  }, []);

  const loadPeers = useCallback(async () => {
    const r = await getJSON('/peers');
    if (r.missing) {
      lacks('peers');
      setPeers([]);
      return;
    }
    // A failed registry exchange keeps the rows already shown.
    if (r.error && peersRef.current !== null) return;
    const rows = Array.isArray(r.peers) ? r.peers : [];
    setPeers(rows);
    if (!sel.current && rows.length) setSelected(rows[0].peer);
  }, []);

  const loadConversation = useCallback(async (peer = sel.current) => {
    if (!peer) return;
    const r = await getJSON('/peers/chat', { peer });
    // The answer names its peer; one for a peer no longer selected is dropped.
    const lines = conversationLines(r, sel.current);
    if (lines) setMessages(lines);
  }, []);

  // The selected peer's live transfers. A list that empties means a file finished or failed,
  // so the conversation, which now holds its line, is asked for again.
  const heldTransfers = useRef(0);
  const takeTransfers = useCallback((record) => {
    const rows = transferRows(record, sel.current);
    if (!rows) return;
    const emptied = heldTransfers.current > 0 && rows.length === 0;
    heldTransfers.current = rows.length;
    setTransfers(rows);
    if (emptied) loadConversation().catch(() => {});
  }, []);

  const loadTransfers = useCallback(async (peer = sel.current) => {
    if (!peer) return;
    takeTransfers(await getJSON('/peers/transfers', { peer }));
  }, []);

  const loadKnocks = useCallback(async () => {
    const r = await getJSON('/peers/knocks');
    if (r.missing) lacks('knocks');
    else if (!r.error) setKnocks(knocksOf(r));
  }, []);

  const loadAccount = useCallback(async () => {
    const r = await getJSON('/account');
    if (r.missing) lacks('account');
    else if (!r.error) setAccount(r);
  }, []);

  const loadSettings = useCallback(async () => {
    const r = await getJSON('/settings');
    if (r.missing) lacks('settings');
  }, []);

  const loadService = useCallback(async () => {
    try {
      const r = await getJSON('/service');
      setService(typeof r.supported === 'boolean' ? r : null);
    } catch {
      // kept as it was
    }
  }, []);

  // At mount: everything once, the channel socket and the polls.
  useEffect(() => {
    const quiet = (fn) => () => fn().catch(() => {});
    quiet(loadPeers)();
    quiet(loadAccount)();
    quiet(loadKnocks)();
    quiet(loadSettings)();
    loadService();
    socket.on('conversation', (f) => {
      const lines = conversationLines(f, sel.current);
      if (lines) setMessages(lines);
    });
    socket.on('transfers', takeTransfers);
    socket.on('knocks', (f) => setKnocks(knocksOf(f)));
    socket.connect();
    // Polls of areas this program lacks are skipped; the rest run on the plan.
    const unless = (area, fn) => () => (absentRef.current[area] ? Promise.resolve() : fn());
    const runs = {
      info: loadInfo,
      peers: unless('peers', loadPeers),
      conversation: loadConversation,
      transfers: loadTransfers,
      knocks: unless('knocks', loadKnocks),
    };
    const stop = startPolling({
      run: (name) => runs[name](),
      state: () => ({ live: socket.isLive(), selected: sel.current }),
    });
    return () => {
      stop();
      socket.stop();
    };
  }, []);

  // Every change of the selection: the socket's focus and the conversation.
  useEffect(() => {
    socket.focus(selected);
    setMessages([]);
    setTransfers([]);
    heldTransfers.current = 0;
    loadConversation(selected).catch(() => {});
    loadTransfers(selected).catch(() => {});
  }, [selected]);

  const markRead = useCallback((peer = sel.current) => {
    if (!peer) return;
    const row = (peersRef.current || []).find((p) => p.peer === peer);
    if (row && !row.unread) return;
    if (row) setPeers((rows) => rows.map((p) => (p.peer === peer ? { ...p, unread: 0 } : p)));
    postJSON('/peers/read', { peer }).catch(() => {});
  }, []);

  function choose(peer) {
    setDrawer(false);
    if (peer === sel.current) return;
    chosen.current = true;
    setSelected(peer);
    markRead(peer);
  }

  async function forget(row) {
    const ok = await askConfirm(t('zv.deviceForgetConfirm', { name: row.name }), { danger: true });
    if (!ok) return;
    setPeers((rows) => (rows || []).filter((p) => p.peer !== row.peer));
    if (sel.current === row.peer) {
      setSelected('');
      setMessages([]);
    }
    const r = await forgetPeer(row, call);
    if (!r.ok) {
      toast(r.error);
      loadPeers().catch(() => {});
    }
  }

  async function clearOffline() {
    const rows = offlineContacts(peers);
    const ok = await askConfirm(t('zv.deviceClearConfirm', { n: rows.length }), { danger: true });
    if (!ok) return;
    const leaving = new Set(rows.map((p) => p.peer));
    setPeers((list) => (list || []).filter((p) => !leaving.has(p.peer)));
    if (leaving.has(sel.current)) setSelected('');
    const n = await forgetOffline(rows, call);
    toast(t('zv.deviceCleared', { n }));
    loadPeers().catch(() => {});
  }

  // Saves this machine's name; {error} on failure. Empty or unchanged sends nothing.
  const saveName = useCallback(async (text) => {
    const name = (text || '').trim();
    if (!name || name === (info.server_name || '')) return {};
    try {
      const r = await postJSON('/settings/name', { value: name });
      if (r.missing) {
        lacks('settings');
        return { error: t('zv.renameUnavailable') };
      }
      if (r.error) return { error: r.error };
      const now = r.server_name || name;
      setInfo((i) => ({ ...i, server_name: now }));
      return { name: now };
    } catch (err) {
      return { error: failureText(err) };
    }
  }, [info.server_name]);

  const row = (peers || []).find((p) => p.peer === selected) || null;

  return (
    <div class="main">
      <Header
        info={info}
        service={service}
        canRename={!absent.settings}
        onOpenMachine={() => setSheet('machine')}
        onRename={async (text) => {
          const r = await saveName(text);
          if (r.error) toast(r.error);
        }}
      />
      {gone && <div class="bar danger-bar">{t('zv.backendGone')}</div>}
      {info.warn && <div class="bar warn-bar">{'⚠ ' + info.warn}</div>}
      <div class={'layout' + (drawer ? ' drawer-open' : '')}>
        <PeerColumn
          peers={peers}
          selected={selected}
          account={account}
          knockCount={knocks.incoming.length}
          onChoose={choose}
          onForget={forget}
          onClearOffline={clearOffline}
          onOpen={(name) => {
            setDrawer(false);
            setSheet(name);
          }}
        />
        {drawer && <div class="drawer-scrim" onClick={() => setDrawer(false)} />}
        <Conversation
          key={selected}
          row={row}
          messages={messages}
          transfers={transfers}
          focusField={chosen.current}
          onOpenPeers={() => setDrawer(true)}
          onMarkRead={markRead}
          onReload={() => loadConversation().catch(() => {})}
          onReloadTransfers={() => loadTransfers().catch(() => {})}
          onPeersChanged={() => loadPeers().catch(() => {})}
        />
      </div>
      {note && (
        <div class="toast" role="status" onClick={dismissToast}>
          {note.text}
        </div>
      )}
      {sheet === 'machine' && (
        <MachineSheet
          info={info}
          service={service}
          setService={setService}
          canRename={!absent.settings}
          loadInfo={loadInfo}
          saveName={saveName}
          onClose={() => setSheet('')}
        />
      )}
      {sheet === 'log' && <LogSheet onClose={() => setSheet('')} />}
      {sheet === 'add' && (
        <AddDeviceSheet
          absent={absent}
          knocks={knocks}
          setKnocks={(r) => setKnocks(knocksOf(r))}
          loadKnocks={loadKnocks}
          loadPeers={loadPeers}
          onClose={() => setSheet('')}
        />
      )}
      {sheet === 'account' && (
        <AccountSheet
          absent={absent}
          account={account}
          setAccount={setAccount}
          loadAccount={loadAccount}
          peers={peers}
          loadPeers={loadPeers}
          onClose={() => setSheet('')}
        />
      )}
      <Dialog />
    </div>
  );
}
