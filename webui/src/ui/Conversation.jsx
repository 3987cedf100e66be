import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { apiPath, call, failureText, getJSON, postJSON } from '../lib/api.js';
import { agoText, clockText, folderLabel, mediaKind, sizeText, viaText } from '../lib/format.js';
import { t } from '../lib/i18n.js';
import { deliveryText, isErrorLine, pastedFiles, pastedName, thumbBox, thumbKey, thumbsToFetch } from '../lib/thread.js';
import { toast } from '../lib/toast.js';
import {
  liveTransfers,
  transferBar,
  transferPath,
  transferPercent,
  transferProgress,
  transferState,
} from '../lib/transfers.js';
import { Avatar } from './Avatar.jsx';
import { FocusInput } from './FocusInput.jsx';
import { MediaViewer } from './MediaViewer.jsx';

const NEAR_END_PX = 80;
const writeKeys = { read: 'zv.write.read', upload: 'zv.write.upload', full: 'zv.write.full' };
const mediaIcon = { image: '🖼', video: '▶' };

function PeerTitle({ row, onPeersChanged }) {
  const [editing, setEditing] = useState(false);
  const [text, setText] = useState('');
  const hint =
    t(row.kind === 'device' ? 'zv.renameMine' : 'zv.renameTheirs') + ' · ' + t('zv.renameClear');

  async function save() {
    setEditing(false);
    try {
      const r = await postJSON('/peers/rename', { peer: row.peer, name: text.trim() });
      if (r.error) toast(r.error);
    } catch (err) {
      toast(failureText(err));
    }
    onPeersChanged();
  }

  if (editing) {
    return (
      <FocusInput
        class="field slim"
        title={hint}
        placeholder={row.given || row.name}
        value={text}
        onInput={(e) => setText(e.currentTarget.value)}
        onBlur={() => setEditing(false)}
        onKeyDown={(e) => {
          if (e.key === 'Enter') save();
          if (e.key === 'Escape') setEditing(false);
        }}
      />
    );
  }
  return (
    <span class="conv-name">
      <button
        class="name-btn"
        title={t('zv.renameHint')}
        onClick={() => {
          setText(row.given ? row.name : '');
          setEditing(true);
        }}
      >
        {row.name}
      </button>
      {row.given && <span class="muted"> {row.given}</span>}
    </span>
  );
}

function Note({ msg, name }) {
  const n = msg.note;
  const text = n.open
    ? t('zv.noteOpened', {
        name,
        dir: folderLabel(n.root),
        mode: t(writeKeys[n.write] || 'zv.write.read'),
      })
    : t('zv.noteClosed', { name });
  return (
    <div class="note">
      {text} <span class="muted">· {agoText(msg.when)}</span>
    </div>
  );
}

function Attachment({ msg, thumb, onOpen, onThumbError }) {
  const a = msg.attach;
  const kind = mediaKind(a.name, a.dir);
  const box = thumb && thumb !== 'bad' && thumb.url ? thumbBox(thumb.w, thumb.h) : null;
  return (
    <div class={'msg ' + (msg.dir === 'me' ? 'mine' : 'theirs')}>
      <div
        class="card attach"
        role="button"
        tabindex="0"
        title={kind ? t('zv.mediaHint') : t('zv.revealHint')}
        onClick={() => onOpen(a, kind)}
        onKeyDown={(e) => e.key === 'Enter' && onOpen(a, kind)}
      >
        {box ? (
          <img
            class="thumb"
            src={thumb.url}
            width={box.width}
            height={box.height}
            alt=""
            onError={onThumbError}
          />
        ) : (
          <span class="file-icon">{mediaIcon[kind] || '▤'}</span>
        )}
        <div class="attach-text">
          <div class="attach-name">{a.name}</div>
          <div class="muted small">
            {[sizeText(a.size), t(msg.dir === 'me' ? 'zv.sent' : 'zv.received'), clockText(msg.when)]
              .filter(Boolean)
              .join(' · ')}
          </div>
        </div>
      </div>
    </div>
  );
}

function TextMessage({ msg }) {
  const state = msg.dir === 'me' ? deliveryText(msg) : null;
  const via = viaText(msg.via);
  const error = isErrorLine(msg);
  return (
    <div class={'msg ' + (msg.dir === 'me' || error ? 'mine' : 'theirs')}>
      <div class={'bubble' + (error ? ' err' : '')}>
        {msg.auto && (
          <span class="robot" title={t('zv.msgAutoHint')}>
            🤖{' '}
          </span>
        )}
        <span class="text">{msg.text}</span>
        <div class="meta">
          <span>{clockText(msg.when)}</span>
          {via && <span>{via}</span>}
          {state && (
            <span class={'state ' + msg.state} title={state.title}>
              {state.text}
            </span>
          )}
        </div>
      </div>
    </div>
  );
}

// A file on its way to or from the peer: progress, state and path; a click on its top or its
// path opens the details of how it travels.
function TransferCard({ x, open, onToggle }) {
  const path = transferPath(x);
  const cls = 'xfer ' + (x.dir === 'up' ? 'mine' : 'theirs') + (x.failed ? ' failed' : '');
  return (
    <div class={'msg ' + (x.dir === 'up' ? 'mine' : 'theirs')}>
      <div class={cls} data-xfer={x.id}>
        <button class="xfer-top" title={t('zv.xferDetailsHint')} onClick={onToggle}>
          <span class="xfer-name">{x.name}</span>
          <span class="xfer-pct">{transferPercent(x) + (x.size > 0 && !x.failed ? '%' : '')}</span>
        </button>
        <div class="xfer-bar">
          <span style={{ width: transferBar(x) + '%' }} />
        </div>
        <div class="xfer-sub muted small">
          <span class="xfer-state">{transferState(x)}</span>
          <span>{transferProgress(x)}</span>
          {path.short && (
            <button class={'link-btn xfer-path' + (x.kind === 'relayed' ? ' relayed' : '')} onClick={onToggle}>
              {path.short}
            </button>
          )}
        </div>
        {x.failed && x.error && <div class="error small xfer-why">{x.error}</div>}
        {open && (
          <dl class="facts xfer-facts small">
            <dt>{t('zv.xferChannel')}</dt>
            <dd>{path.long}</dd>
            <dt>{t('zv.xferRoute')}</dt>
            <dd class="mono wrap">{x.route || '—'}</dd>
            <dt>{t('zv.xferRelay')}</dt>
            <dd class="mono wrap">{x.relay || '—'}</dd>
            <dt>{t('zv.xferSize')}</dt>
            <dd>
              {(sizeText(x.done) || '0 B') + ' / ' + (x.size > 0 ? sizeText(x.size) : '?')}
            </dd>
          </dl>
        )}
      </div>
    </div>
  );
}

// The conversation with one peer: its header, the thread, live transfers and the composer.
export function Conversation(props) {
  const { row, messages, transfers, focusField, onOpenPeers, onMarkRead, onReload } = props;
  const { onReloadTransfers, onPeersChanged } = props;
  const [draft, setDraft] = useState('');
  const [sending, setSending] = useState(false);
  const [viewer, setViewer] = useState(null);
  const [openCard, setOpenCard] = useState('');
  const [, setThumbTick] = useState(0);
  const thumbs = useRef(new Map());
  const retried = useRef(new Set());
  const threadRef = useRef(null);
  const stick = useRef(true);
  const field = useRef(null);
  const chooser = useRef(null);
  const peer = row ? row.peer : '';

  useEffect(() => {
    if (row && focusField) field.current?.focus();
  }, []);

  // Keep the end in view when new lines come while the thread was near its end.
  useLayoutEffect(() => {
    const el = threadRef.current;
    if (el && stick.current) el.scrollTop = el.scrollHeight;
  }, [messages, transfers]);

  // Thumbnails of the newest media attachments, each fetched once.
  useEffect(() => {
    if (!peer) return;
    for (const path of thumbsToFetch(peer, messages, thumbs.current)) {
      const key = thumbKey(peer, path);
      thumbs.current.set(key, 'loading');
      getJSON('/peers/file/viewurl', { peer, path, thumb: 1 })
        .then((r) => {
          thumbs.current.set(
            key,
            r.error || !r.url
              ? 'bad'
              : { url: r.relative ? apiPath(r.url) : r.url, kind: r.kind, w: r.w, h: r.h },
          );
        })
        .catch(() => thumbs.current.set(key, 'bad'))
        .finally(() => setThumbTick((n) => n + 1));
    }
  }, [messages, peer]);

  function thumbFailed(key) {
    // A picture that fails to load is asked for once more; a second failure shows the icon.
    if (retried.current.has(key)) {
      thumbs.current.set(key, 'bad');
    } else {
      retried.current.add(key);
      thumbs.current.delete(key);
    }
    setThumbTick((n) => n + 1);
  }

  async function openAttachment(a, kind) {
    try {
      if (!kind) {
        const r = await postJSON('/local/reveal', { path: a.path });
        if (r.error) toast(r.error);
        return;
      }
      const r = await getJSON('/peers/file/viewurl', { peer, path: a.path });
      if (r.error || !r.url) {
        toast(r.error || t('zv.mediaCannot'));
        return;
      }
      setViewer({
        kind: r.kind === 'video' || r.kind === 'image' ? r.kind : kind,
        url: r.relative ? apiPath(r.url) : r.url,
        name: a.name,
        size: a.size,
        path: a.path,
      });
    } catch (err) {
      toast(failureText(err));
    }
  }

  async function send() {
    const text = draft.trim();
    if (!text || !peer || sending) return;
    setSending(true);
    setDraft('');
    try {
      const r = await postJSON('/peers/chat/send', { peer, text });
      if (r.error) toast(r.error);
    } catch (err) {
      toast(failureText(err));
    }
    setSending(false);
    stick.current = true;
    onReload();
    setTimeout(() => field.current?.focus(), 0);
  }

  // Sends files from the browser, one after the other: each is uploaded to the program, which
  // stages it and pushes it to the peer; the transfer cards show how far each has come.
  async function upload(files) {
    if (!peer || sending || !files.length) return;
    setSending(true);
    stick.current = true;
    setTimeout(onReloadTransfers, 120);
    for (const file of files) {
      try {
        const r = await call('/peers/file/send', {
          method: 'POST',
          query: { peer, name: pastedName(file) },
          body: file,
        });
        if (r.missing) {
          toast(t('zv.uploadUnavailable'));
          break;
        }
        if (r.error) toast(r.error);
      } catch (err) {
        toast(failureText(err));
      }
      onReloadTransfers();
    }
    setSending(false);
    onReload();
  }

  // Files pasted into the field go to the peer one after the other; text pastes as text.
  function paste(e) {
    const files = pastedFiles(e.clipboardData);
    if (!files.length) return;
    e.preventDefault();
    upload(files);
  }

  // The attach button: a file picked on this machine by the program's own picker is sent from
  // where it lies; without that picker (a browser elsewhere, or no picker here) the browser's
  // own file chooser opens instead.
  async function attach() {
    if (!peer || sending) return;
    let r = null;
    try {
      r = await postJSON('/local/pickfile');
    } catch {
      r = null;
    }
    if (!r || r.error || r.missing) {
      chooser.current?.click();
      return;
    }
    if (!r.path) return;
    setSending(true);
    stick.current = true;
    setTimeout(onReloadTransfers, 120);
    try {
      const s = await postJSON('/peers/file/sendlocal', { peer, path: r.path });
      if (s.error) toast(s.error);
    } catch (err) {
      toast(failureText(err));
    }
    setSending(false);
    onReload();
  }

  if (!row) {
    return (
      <main class="conv">
        <div class="conv-head narrow-only">
          <button class="btn ghost" onClick={onOpenPeers}>
            ☰ {t('zv.peersBtn')}
          </button>
        </div>
        <div class="placeholder">{t('zv.pickSomeone')}</div>
      </main>
    );
  }

  return (
    <main class="conv">
      <div class="conv-head">
        <button class="icon-btn narrow-only" title={t('zv.peersBtn')} onClick={onOpenPeers}>
          ☰
        </button>
        <Avatar name={row.name} kind={row.kind} />
        <div class="conv-title">
          <PeerTitle row={row} onPeersChanged={onPeersChanged} />
          <div class="muted small">
            {[row.online ? t('zv.online') : t('zv.offline'), row.os].filter(Boolean).join(' · ')}
          </div>
        </div>
      </div>
      <div
        class="thread"
        ref={threadRef}
        onClick={() => onMarkRead()}
        onScroll={(e) => {
          const el = e.currentTarget;
          stick.current = el.scrollHeight - el.scrollTop - el.clientHeight <= NEAR_END_PX;
          onMarkRead();
        }}
      >
        {!messages.length && !transfers.length && <div class="placeholder">{t('zv.sayHi')}</div>}
        {messages.map((m, i) => {
          if (m.note) return <Note key={i} msg={m} name={row.name} />;
          if (m.attach) {
            const key = thumbKey(peer, m.attach.path);
            return (
              <Attachment
                key={i}
                msg={m}
                thumb={thumbs.current.get(key)}
                onOpen={openAttachment}
                onThumbError={() => thumbFailed(key)}
              />
            );
          }
          return <TextMessage key={i} msg={m} />;
        })}
        {liveTransfers(transfers, messages).map((x) => (
          <TransferCard
            key={x.id}
            x={x}
            open={openCard === x.id}
            onToggle={() => setOpenCard((id) => (id === x.id ? '' : x.id))}
          />
        ))}
      </div>
      <div class="composer">
        <button
          class="icon-btn attach-btn"
          title={t('zv.attach')}
          aria-label={t('zv.attach')}
          disabled={sending}
          onClick={attach}
        >
          📎
        </button>
        <input
          ref={chooser}
          type="file"
          multiple
          hidden
          onChange={(e) => {
            const files = Array.from(e.currentTarget.files || []);
            e.currentTarget.value = '';
            upload(files);
          }}
        />
        <input
          ref={field}
          class="field"
          placeholder={t('zv.messagePlaceholder')}
          value={draft}
          disabled={sending}
          onInput={(e) => {
            setDraft(e.currentTarget.value);
            onMarkRead();
          }}
          onFocus={() => onMarkRead()}
          onPaste={paste}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && !e.isComposing) {
              e.preventDefault();
              send();
            }
          }}
        />
        <button
          class="btn primary send"
          title={t('zv.send')}
          aria-label={t('zv.send')}
          disabled={sending || !draft.trim()}
          onClick={send}
        >
          ➤
        </button>
      </div>
      {viewer && (
        <MediaViewer
          viewer={viewer}
          onClose={() => setViewer(null)}
          onReveal={() => {
            setViewer(null);
            openAttachment({ path: viewer.path }, '');
          }}
        />
      )}
    </main>
  );
}
