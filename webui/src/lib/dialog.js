// The dialog service: one dialog at a time, drawn by the Dialog component of the main screen.
import { createStore } from './store.js';

export const dialogSlot = createStore(null);

function open(dialog) {
  return new Promise((resolve) => {
    closeDialog(null);
    dialogSlot.set(() => ({ ...dialog, resolve }));
  });
}

// A text prompt: the trimmed text on Apply or Enter, "" on Cancel, Escape or the scrim.
export const askText = (title, initial = '') => open({ kind: 'text', title, initial });

// A confirmation: true on OK, false otherwise; danger draws OK in the danger style.
export const askConfirm = (title, { danger = false } = {}) =>
  open({ kind: 'confirm', title, danger });

export function closeDialog(result) {
  const d = dialogSlot.get();
  if (!d) return;
  dialogSlot.set(() => null);
  d.resolve(d.kind === 'text' ? String(result ?? '').trim() : Boolean(result));
}
