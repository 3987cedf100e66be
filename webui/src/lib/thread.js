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

// The lines a conversation answer or socket frame gives for the selected peer; null when it
// is an error or belongs to another peer, which then changes nothing.
export function conversationLines(record, selected) {
  if (!record || record.error || !selected || record.peer !== selected) return null;
  return Array.isArray(record.messages) ? record.messages : [];
}

// A line the program wrote into the conversation to say a send failed (a refusal): shown on
// this machine's side, in the danger style.
export function isErrorLine(msg) {
  return msg.from === 'error' || msg.dir === 'err';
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

const pad2 = (n) => String(n).padStart(2, '0');

// The name a pasted file is sent under: its own, or for a nameless one (a screenshot)
// "screenshot-YYYYMMDD-HHMMSS." and the MIME subtype up to any "+" ("png" without one).
export function pastedName(file, now = new Date()) {
  if (file.name) return file.name;
  const sub = (String(file.type || '').split('/')[1] || '').split('+')[0] || 'png';
  const d = now;
  const stamp =
    `${d.getFullYear()}${pad2(d.getMonth() + 1)}${pad2(d.getDate())}-` +
    `${pad2(d.getHours())}${pad2(d.getMinutes())}${pad2(d.getSeconds())}`;
  return `screenshot-${stamp}.${sub}`;
}

// The files of a paste: the clipboard's files, else its items of kind file; none for text.
export function pastedFiles(data) {
  if (!data) return [];
  const files = Array.from(data.files || []);
  if (files.length) return files;
  return Array.from(data.items || [])
    .filter((item) => item.kind === 'file')
    .map((item) => item.getAsFile())
    .filter(Boolean);
}
