import { useState } from 'preact/hooks';
import { t } from '../lib/i18n.js';
import { tail } from '../lib/format.js';
import { Avatar } from './Avatar.jsx';
import { FocusInput } from './FocusInput.jsx';
import { LangPicker } from './LangPicker.jsx';

// The header: this machine (click for its sheet, pencil to rename) and the language picker.
export function Header({ info, service, canRename, onOpenMachine, onRename }) {
  const [editing, setEditing] = useState(false);
  const [text, setText] = useState('');
  const name = info.server_name || '';

  async function save() {
    setEditing(false);
    await onRename(text);
  }

  return (
    <header class="topbar">
      <div class="me" title={t('zv.meOpenHint')} onClick={() => !editing && onOpenMachine()}>
        <Avatar name={name} />
        <div class="me-text">
          {editing ? (
            <div class="row" onClick={(e) => e.stopPropagation()}>
              <FocusInput
                class="field slim"
                placeholder={name}
                value={text}
                onInput={(e) => setText(e.currentTarget.value)}
                onKeyDown={(e) => {
                  if (e.key === 'Enter') save();
                  if (e.key === 'Escape') setEditing(false);
                }}
              />
              <button class="btn primary slim" onClick={save}>
                {t('zv.save')}
              </button>
            </div>
          ) : (
            <div class="me-name">
              <span class="name">{name || t('zv.thisDevice')}</span>
              {canRename && (
                <button
                  class="icon-btn"
                  title={t('zv.myNameEditHint')}
                  onClick={(e) => {
                    e.stopPropagation();
                    setText('');
                    setEditing(true);
                  }}
                >
                  ✎
                </button>
              )}
            </div>
          )}
          <div class="me-id mono">
            {tail(info.peer_id, 10)}
            {service && service.self && (
              <span class="badge" title={t('zv.svcBadgeHint')}>
                {t('zv.svcBadge')}
              </span>
            )}
          </div>
        </div>
      </div>
      <div class="top-right">
        <LangPicker />
      </div>
    </header>
  );
}
