import { useEffect, useRef } from 'preact/hooks';
import { closeDialog, dialogSlot } from '../lib/dialog.js';
import { t } from '../lib/i18n.js';
import { useEscape, useStore } from '../lib/store.js';

const cancel = () => closeDialog(null);

function Box({ d }) {
  const field = useRef(null);
  useEscape(cancel);
  useEffect(() => {
    field.current?.focus();
    field.current?.select();
  }, []);
  return (
    <div class="scrim top" onClick={(e) => e.target === e.currentTarget && cancel()}>
      <div class="dialog" role="dialog" aria-label={d.title}>
        <p class="dialog-title">{d.title}</p>
        {d.kind === 'text' && (
          <input
            ref={field}
            class="field"
            defaultValue={d.initial}
            onKeyDown={(e) => e.key === 'Enter' && closeDialog(e.currentTarget.value)}
          />
        )}
        <div class="row end">
          <button class="btn" onClick={cancel}>
            {t('common.cancel')}
          </button>
          {d.kind === 'text' ? (
            <button class="btn primary" onClick={() => closeDialog(field.current?.value)}>
              {t('common.apply')}
            </button>
          ) : (
            <button class={'btn ' + (d.danger ? 'danger' : 'primary')} onClick={() => closeDialog(true)}>
              {t('common.ok')}
            </button>
          )}
        </div>
      </div>
    </div>
  );
}

// Draws the one open dialog of the dialog service.
export function Dialog() {
  const d = useStore(dialogSlot);
  return d ? <Box key={d.resolve} d={d} /> : null;
}
