import { t } from '../lib/i18n.js';
import { tail, unreadText } from '../lib/format.js';
import { groupPeers, offlineContacts, repeatedNames } from '../lib/peers.js';
import { Avatar } from './Avatar.jsx';

function GroupAction({ kind, account, knockCount, onOpen }) {
  if (kind === 'device') {
    if (account.signed_in && account.email) {
      return (
        <button
          class="link-btn"
          title={t('zv.devicesOfHint', { email: account.email })}
          onClick={() => onOpen('account')}
        >
          {account.email.split('@')[0]}
        </button>
      );
    }
    return (
      <button class="link-btn" title={t('zv.acctSignIn')} onClick={() => onOpen('account')}>
        {'→ ' + t('zv.signIn')}
      </button>
    );
  }
  if (kind === 'contact') {
    return (
      <button class="link-btn add" onClick={() => onOpen('add')}>
        {'＋ ' + t('zv.addFriend')}
        {knockCount > 0 && <span class="count">{knockCount}</span>}
      </button>
    );
  }
  return null;
}

function emptyText(kind, account) {
  if (kind !== 'device') return t('zv.noPeers');
  return account.signed_in ? t('zv.devicesOnlyThis') : t('zv.devicesNone');
}

// The column of peers by group, with the account and add-a-device actions and the log.
export function PeerColumn(props) {
  const { peers, selected, account, knockCount, onChoose, onForget, onClearOffline, onOpen } = props;
  const repeated = repeatedNames(peers);
  const offline = offlineContacts(peers).length;
  return (
    <aside class="peers">
      <div class="peer-scroll">
        {groupPeers(peers).map((g) => (
          <section class="group" key={g.kind}>
            <header class="group-head">
              <span>{t(g.label)}</span>
              <GroupAction kind={g.kind} account={account} knockCount={knockCount} onOpen={onOpen} />
            </header>
            {peers !== null && !g.rows.length && <p class="empty">{emptyText(g.kind, account)}</p>}
            {g.rows.map((p) => (
              <div
                key={p.peer}
                data-peer={p.peer}
                class={
                  'peer' +
                  (p.peer === selected ? ' selected' : '') +
                  (!p.online && !p.unread ? ' dim' : '')
                }
                role="button"
                tabindex="0"
                onClick={() => onChoose(p.peer)}
                onKeyDown={(e) => e.key === 'Enter' && onChoose(p.peer)}
              >
                <Avatar name={p.name} kind={p.kind} />
                <div class="peer-text">
                  <div class="peer-name">
                    {p.name}
                    {repeated.has(p.name) && <span class="mono muted"> {tail(p.peer, 6)}</span>}
                  </div>
                  <div class="peer-sub">
                    {p.left_account && (
                      <span class="mark" title={t('zv.leftAccountHint')}>
                        {t('zv.leftAccount')}
                      </span>
                    )}
                    <span>{p.online ? t('zv.online') : t('zv.offline')}</span>
                  </div>
                </div>
                {p.unread > 0 ? (
                  <span class="unread">{unreadText(p.unread)}</span>
                ) : (
                  <span class={'dot' + (p.online ? ' on' : '')} />
                )}
                <button
                  class="forget"
                  title={t('zv.deviceForget')}
                  onClick={(e) => {
                    e.stopPropagation();
                    onForget(p);
                  }}
                >
                  ×
                </button>
              </div>
            ))}
          </section>
        ))}
      </div>
      <footer class="peer-foot">
        <button class="btn ghost" onClick={() => onOpen('log')}>
          {t('zv.log')}
        </button>
        {offline > 0 && (
          <button class="btn ghost" title={t('zv.deviceClearHint', { n: offline })} onClick={onClearOffline}>
            {t('zv.deviceClear', { n: offline })}
          </button>
        )}
      </footer>
    </aside>
  );
}
