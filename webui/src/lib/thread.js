// Pieces of the conversation thread that need no page: delivery states, thumbnail choice and
// thumbnail boxes.
import { t } from './i18n.js';
import { mediaKind } from './format.js';

export const THUMB_LIMIT = 150;
export const THUMB_WIDTH = 220;

// The delivery state of an own line as {text, title}, or null when it has none.
export function deliveryText(msg, tr = t) {
  switch (msg.state) {
    case 'waiting':
      return { text: tr('zv.msgWaiting', { n: msg.tries || 0 }), title: msg.why || '' };
    case 'sending':
      return { text: tr('zv.msgSending'), title: '' };
    case 'mailed':
      return { text: tr('zv.msgMailed'), title: tr('zv.msgMailedHint') };
    default:
      return null;
  }
}

export const thumbKey = (peer, path) => peer + '|' + path;

// The paths whose thumbnails to fetch: walking from the newest message back, the first 150
// media attachments with a path (folders never) are considered; those already cached or
// being fetched are left out.
export function thumbsToFetch(peer, messages, known) {
  const out = [];
  let considered = 0;
  for (let i = (messages || []).length - 1; i >= 0 && considered < THUMB_LIMIT; i--) {
    const a = messages[i]?.attach;
    if (!a || !a.path || a.dir || !mediaKind(a.name)) continue;
    considered++;
    const key = thumbKey(peer, a.path);
    if (!known.has(key) && !out.includes(a.path)) out.push(a.path);
  }
  return out;
}

// The drawn size of a thumbnail: at most 220 px wide, height scaled; 220 by 124 without a size.
export function thumbBox(w, h) {
  if (!(w > 0) || !(h > 0)) return { width: THUMB_WIDTH, height: 124 };
  const width = Math.min(w, THUMB_WIDTH);
  return { width, height: Math.round((h * width) / w) };
}
