import { useEffect, useRef } from 'preact/hooks';
import { closeDialog, dialogSlot } from '../lib/dialog.js';
import { t } from '../lib/i18n.js';
import { useStore } from '../lib/store.js';

// Draws the one open dialog of the dialog service.
export function Dialog() {
  const d = useStore(dialogSlot);
  const field = useRef(null);
  useEffect(() => {
    if (d && d.kind === 'text' && field.current) {
      field.current.focus();
      field.current.select();
    }
  }, [d]);
  useEffect(() => {
    if (!d) return undefined;
    const onKey = (e) => {
      if (e.key === 'Escape') closeDialog(d.kind === 'text' ? '' : false);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [d]);
  if (!d) return null;
  const cancel = () => closeDialog(d.kind === 'text' ? '' : false);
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
