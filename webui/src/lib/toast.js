// The main screen's toast: one short message for 6 s, or until clicked.
import { createStore } from './store.js';

export const TOAST_MS = 6000;
export const toastSlot = createStore(null);
let timer = null;

export function toast(text) {
  if (!text) return;
  clearTimeout(timer);
  toastSlot.set(() => ({ text }));
  timer = setTimeout(dismissToast, TOAST_MS);
}

export function dismissToast() {
  clearTimeout(timer);
  timer = null;
  toastSlot.set(() => null);
}
