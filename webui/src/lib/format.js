// Text helpers shared by every screen. The translating ones take the translate function as
// their last argument so they can be checked without a page.
import { t } from './i18n.js';

const pad2 = (n) => String(n).padStart(2, '0');

// How long ago a unix time was: "just now", minutes, hours, days; a future time or one a week
// or more ago as the locale's date; "" for 0.
export function agoText(sec, nowMs = Date.now(), tr = t) {
  if (!sec) return '';
  const diff = Math.floor(nowMs / 1000) - sec;
  if (diff < 0 || diff >= 7 * 86400) return new Date(sec * 1000).toLocaleDateString();
  if (diff < 60) return tr('zv.agoNow');
  if (diff < 3600) return tr('zv.agoMin', { n: Math.floor(diff / 60) });
  if (diff < 86400) return tr('zv.agoHour', { n: Math.floor(diff / 3600) });
  return tr('zv.agoDay', { n: Math.floor(diff / 86400) });
}

// Local time of a unix time as HH:MM:SS.
export function clockText(sec) {
  const d = new Date(sec * 1000);
  return `${pad2(d.getHours())}:${pad2(d.getMinutes())}:${pad2(d.getSeconds())}`;
}

// Sizes: "" for 0; whole bytes below 1024; then KB, MB, GB with one decimal, base 1024.
export function sizeText(bytes) {
  if (!bytes || bytes < 0) return '';
  if (bytes < 1024) return `${Math.floor(bytes)} B`;
  const units = ['KB', 'MB', 'GB'];
  let v = bytes / 1024;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return `${v.toFixed(1)} ${units[i]}`;
}

export function rateText(bytesPerSecond, size = sizeText) {
  if (!(bytesPerSecond > 0)) return '';
  return size(bytesPerSecond) + '/s';
}

// Seconds as "42s", "M:SS" or "H:MM:SS"; "" when absent or negative.
export function durationText(seconds) {
  if (seconds === undefined || seconds === null || !Number.isFinite(seconds) || seconds < 0) {
    return '';
  }
  const s = Math.round(seconds);
  if (s < 60) return `${s}s`;
  if (s < 3600) return `${Math.floor(s / 60)}:${pad2(s % 60)}`;
  return `${Math.floor(s / 3600)}:${pad2(Math.floor((s % 3600) / 60))}:${pad2(s % 60)}`;
}

// The avatar's initials: the first two characters, upper-cased; "·" for no name.
export function initials(name) {
  const chars = Array.from((name || '').trim());
  if (!chars.length) return '·';
  return chars.slice(0, 2).join('').toUpperCase();
}

// The last n characters of an id.
export function tail(id, n) {
  const s = id || '';
  return s.length > n ? s.slice(-n) : s;
}

// An unread count as a badge: "99+" above 99.
export function unreadText(n) {
  return n > 99 ? '99+' : String(n);
}

// How a chat line travelled, as the thread shows it.
export function viaText(via, tr = t) {
  if (!via) return '';
  if (via === 'held at the signal') return tr('zv.viaMailed');
  if (via === 'direct') return tr('zv.viaDirect');
  const relayed = 'relayed via ';
  if (via.startsWith(relayed)) return tr('zv.viaRelayed', { name: via.slice(relayed.length) });
  return via;
}

const imageExt = new Set(['png', 'jpg', 'jpeg', 'gif', 'webp', 'bmp']);
const videoExt = new Set(['mp4', 'm4v', 'webm', 'mov', 'ogv']);

// "image", "video" or "" by the lower-cased extension; folders are never media.
export function mediaKind(name, isFolder = false) {
  if (isFolder) return '';
  const dot = (name || '').lastIndexOf('.');
  if (dot < 0) return '';
  const ext = name.slice(dot + 1).toLowerCase();
  if (imageExt.has(ext)) return 'image';
  if (videoExt.has(ext)) return 'video';
  return '';
}

// The last part of a folder path (either separator), cut to 12 characters and "…".
export function folderLabel(root) {
  const parts = (root || '').split(/[\\/]+/).filter(Boolean);
  const last = parts.length ? parts[parts.length - 1] : root || '';
  const chars = Array.from(last);
  return chars.length > 12 ? chars.slice(0, 12).join('') + '…' : last;
}
