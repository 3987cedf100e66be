import { t } from '../lib/i18n.js';

// The native window's script bridge, when the page runs inside it.
export function nativeBridge(win = globalThis) {
  const b = win.zarvaneWindow;
  return b && typeof b === 'object' ? b : null;
}

const invoke = (bridge, op) => () => typeof bridge[op] === 'function' && bridge[op]();

// The frameless window's title bar; never drawn in a browser.
export function TitleBar() {
  const bridge = nativeBridge();
  if (!bridge) return null;
  return (
    <div class="titlebar">
      <div class="titlebar-drag" onDblClick={invoke(bridge, 'toggleMaximise')}>
        Zarvane
      </div>
      <button class="tb-btn" title={t('titlebar.min')} onClick={invoke(bridge, 'minimise')}>
        &#x2013;
      </button>
      <button class="tb-btn" title={t('titlebar.max')} onClick={invoke(bridge, 'toggleMaximise')}>
        &#x25A1;
      </button>
      <button class="tb-btn close" title={t('common.close')} onClick={invoke(bridge, 'quit')}>
        &#x2715;
      </button>
    </div>
  );
}
