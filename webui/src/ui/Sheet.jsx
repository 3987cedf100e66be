import { dialogSlot } from '../lib/dialog.js';
import { t } from '../lib/i18n.js';
import { useEscape } from '../lib/store.js';

// A sheet over the main screen: closes on its close button, a click beside it or Escape.
export function Sheet({ title, onClose, wide, children, foot }) {
  // Escape over an open dialog is the dialog's.
  useEscape(() => dialogSlot.get() === null && onClose());
  return (
    <div class="scrim" onClick={(e) => e.target === e.currentTarget && onClose()}>
      <section class={'sheet' + (wide ? ' wide' : '')} role="dialog" aria-label={title}>
        <header class="sheet-head">
          <h2>{title}</h2>
          <button class="btn ghost" onClick={onClose}>
            {t('zv.close')}
          </button>
        </header>
        <div class="sheet-body">{children}</div>
        {foot && <footer class="sheet-foot">{foot}</footer>}
      </section>
    </div>
  );
}
