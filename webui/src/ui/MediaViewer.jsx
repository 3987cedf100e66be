import { useState } from 'preact/hooks';
import { sizeText } from '../lib/format.js';
import { t } from '../lib/i18n.js';
import { useEscape } from '../lib/store.js';

// The full-window viewer of a picture or a video.
export function MediaViewer({ viewer, onClose, onReveal }) {
  const [failed, setFailed] = useState(false);
  useEscape(onClose);
  return (
    <div class="viewer" role="dialog" aria-label={viewer.name}>
      <div class="viewer-bar">
        <span class="viewer-name">{viewer.name}</span>
        <span class="muted">{sizeText(viewer.size)}</span>
        <span class="grow" />
        <button class="btn ghost light" onClick={onReveal}>
          {t('zv.mediaInFolder')}
        </button>
        <button class="btn ghost light" onClick={onClose}>
          {t('zv.close')}
        </button>
      </div>
      <div class="viewer-stage" onClick={(e) => e.target === e.currentTarget && onClose()}>
        {failed ? (
          <p class="viewer-fail">
            {t(viewer.kind === 'video' ? 'zv.mediaCannotPlay' : 'zv.mediaCannotShow')}
          </p>
        ) : viewer.kind === 'video' ? (
          <video src={viewer.url} controls autoplay onError={() => setFailed(true)} />
        ) : (
          <img src={viewer.url} alt={viewer.name} onError={() => setFailed(true)} />
        )}
      </div>
    </div>
  );
}
