// The live transfer cards under the conversation: which rows get a card, and the texts a card
// shows. Pure, so they can be checked without a page.
import { t } from './i18n.js';
import { durationText, rateText, sizeText, tail } from './format.js';

// The rows of one peer's transfer listing (an answer or a "transfers" frame) when it belongs
// to the selected peer; null when it is an error or for another peer, which changes nothing.
export function transferRows(record, selected) {
  if (!record || record.error || !selected || record.peer !== selected) return null;
  return Array.isArray(record.transfers) ? record.transfers : [];
}

// The rows that get a card: a row that finished and already shows as an attachment line
// (same direction, name and size; this machine's lines pair with uploads) is left out. A row
// still moving keeps its card even when an earlier copy of the same file is in the thread,
// and a failed one always does.
export function liveTransfers(transfers, messages) {
  const attached = new Set();
  for (const m of messages || []) {
    const a = m?.attach;
    if (!a) continue;
    attached.add([m.dir === 'me' ? 'up' : 'down', a.name, a.size].join('\u0000'));
  }
  const landed = (x) =>
    !x.failed && x.phase !== 'staging' && x.size > 0 && x.done >= x.size &&
    attached.has([x.dir, x.name, x.size].join('\u0000'));
  return (transfers || []).filter((x) => x && !landed(x));
}

// The whole percentage moved, at most 100; "!" for a failed row, "…" without a size.
export function transferPercent(x) {
  if (x.failed) return '!';
  if (!(x.size > 0)) return '…';
  return String(Math.min(100, Math.round((Math.max(0, x.done || 0) * 100) / x.size)));
}

// The bar's width in percent (0 to 100).
export function transferBar(x) {
  if (!(x.size > 0)) return 0;
  return Math.min(100, Math.max(0, ((x.done || 0) * 100) / x.size));
}

export function transferState(x, tr = t) {
  if (x.failed) return tr('zv.sendFailed');
  if (x.phase === 'staging') return tr('zv.staging');
  return tr(x.dir === 'up' ? 'zv.sending' : 'zv.receiving');
}

// How the row travels: short for the card, long for its details ("—" when not known yet).
export function transferPath(x, tr = t) {
  if (x.phase === 'staging') return { short: tr('zv.chanLocal'), long: tr('zv.chanLocalLong') };
  if (x.kind === 'relayed') {
    const via = tr('zv.chanRelayed', { via: tail(x.relay, 10) || '?' });
    return { short: via, long: via };
  }
  if (x.kind === 'direct') return { short: tr('zv.chanDirect'), long: tr('zv.chanDirectLong') };
  return { short: '', long: '—' };
}

// The progress line: bytes done / size, the rate and the time left; only the bytes once the
// row failed.
export function transferProgress(x, tr = t) {
  const done = sizeText(x.done) || '0 B';
  const total = x.size > 0 ? sizeText(x.size) : '?';
  const parts = [`${done} / ${total}`];
  if (!x.failed) {
    const rate = rateText(x.rate);
    if (rate) parts.push(rate);
    const left = x.eta > 0 ? durationText(x.eta) : '';
    if (left) parts.push(tr('zv.etaLeft', { time: left }));
  }
  return parts.join(' · ');
}
