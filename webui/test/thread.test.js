import { describe, expect, it } from 'vitest';
import { appendLog, logLine } from '../src/lib/log.js';
import { refusalNeed } from '../src/lib/gate.js';
import { conversationLines, deliveryText, isErrorLine, pastedFiles, pastedName, thumbBox, thumbKey, thumbsToFetch } from '../src/lib/thread.js';

const tr = (key, values) => (values ? `${key}:${JSON.stringify(values)}` : key);

describe('delivery state', () => {
  it.each([
    [{ state: 'waiting', tries: 2, why: 'no route' }, { text: 'zv.msgWaiting:{"n":2}', title: 'no route' }],
    [{ state: 'sending' }, { text: 'zv.msgSending', title: '' }],
    [{ state: 'mailed' }, { text: 'zv.msgMailed', title: 'zv.msgMailedHint' }],
    [{ via: 'direct' }, null],
  ])('%o', (msg, shown) => expect(deliveryText(msg, tr)).toEqual(shown));
});

describe('conversation records', () => {
  const hi = [{ dir: 'them', text: 'hi' }];
  it.each([
    ['the selected peer', { peer: 'P', messages: hi }, 'P', hi],
    ['no lines yet', { peer: 'P', messages: null }, 'P', []],
    ['another peer', { peer: 'Q', messages: hi }, 'P', null],
    ['nothing selected', { peer: 'P', messages: hi }, '', null],
    ['an error', { peer: 'P', error: 'bad peer id', messages: hi }, 'P', null],
  ])('%s', (_, record, selected, lines) => expect(conversationLines(record, selected)).toEqual(lines));
});

describe('error lines', () => {
  it.each([
    [{ dir: 'them', from: 'error', text: 'chat refused' }, true],
    [{ dir: 'err', text: 'chat refused' }, true],
    [{ dir: 'them', from: 'them', text: 'error' }, false],
    [{ dir: 'me', from: 'me', text: 'hi' }, false],
  ])('%o', (msg, error) => expect(isErrorLine(msg)).toBe(error));
});

describe('thumbnails', () => {
  const media = (path, extra = {}) => ({ attach: { name: path, path, size: 1, ...extra } });

  it('considers the newest 150 media attachments, skipping folders and known ones', () => {
    const messages = [media('oldest.png')];
    for (let i = 0; i < 150; i++) messages.push(media(`p${i}.jpg`));
    messages.push({ text: 'hi' }, media('doc.pdf'), media('album.png', { dir: true }), media('nopath.png', { path: '' }));
    const known = new Map([[thumbKey('P', 'p149.jpg'), 'bad']]);
    const paths = thumbsToFetch('P', messages, known);
    expect(paths).toHaveLength(149);
    expect(paths[0]).toBe('p148.jpg');
    expect(paths).not.toContain('oldest.png');
  });

  it('fetches a path repeated in the thread once', () => {
    expect(thumbsToFetch('P', [media('a.mp4'), media('a.mp4')], new Map())).toEqual(['a.mp4']);
  });

  it.each([
    [440, 220, { width: 220, height: 110 }],
    [100, 300, { width: 100, height: 300 }],
    [0, 0, { width: 220, height: 124 }],
    [undefined, 50, { width: 220, height: 124 }],
  ])('box of %s x %s', (w, h, box) => expect(thumbBox(w, h)).toEqual(box));
});

describe('log buffer', () => {
  it('keeps the newest 2,000 lines', () => {
    const held = Array.from({ length: 2000 }, (_, i) => `l${i}`);
    const next = appendLog(held, ['l2000']);
    expect(next).toHaveLength(2000);
    expect(next[0]).toBe('l1');
    expect(next[1999]).toBe('l2000');
    expect(appendLog(held, [])).toBe(held);
  });

  it('shows each line as local time, two blanks and its text', () => {
    const at = new Date(2024, 4, 6, 7, 8, 9).getTime() / 1000;
    expect(logLine({ at, text: '[chat] hello' })).toBe('07:08:09  [chat] hello');
  });
});

describe('access refusals', () => {
  it.each([
    [401, { error: 'sign in to use this interface', need: 'signin' }, 'signin'],
    [401, null, 'signin'],
    [403, { error: 'x', need: 'off' }, 'off'],
    [403, { error: 'this page is out of date (no session cookie from this page)', reload: true }, null],
    [200, { zarvane: true }, null],
    [404, null, null],
  ])('status %i %o', (status, body, need) => expect(refusalNeed(status, body)).toBe(need));
});

describe('pasted files', () => {
  const at = new Date(2026, 0, 5, 7, 8, 9);
  it.each([
    [{ name: 'notes.txt', type: 'text/plain' }, 'notes.txt'],
    [{ name: '', type: 'image/png' }, 'screenshot-20260105-070809.png'],
    [{ name: '', type: 'image/svg+xml' }, 'screenshot-20260105-070809.svg'],
    [{ name: '', type: '' }, 'screenshot-20260105-070809.png'],
  ])('%o is sent as %s', (file, name) => expect(pastedName(file, at)).toBe(name));

  it('takes the files, else the file items, and nothing from a text paste', () => {
    const shot = { name: '', type: 'image/png' };
    const fileItem = { kind: 'file', getAsFile: () => shot };
    const textItem = { kind: 'string', getAsFile: () => null };
    expect(pastedFiles({ files: [shot], items: [] })).toEqual([shot]);
    expect(pastedFiles({ files: [], items: [textItem, fileItem] })).toEqual([shot]);
    expect(pastedFiles({ files: [], items: [textItem] })).toEqual([]);
    expect(pastedFiles(null)).toEqual([]);
  });
});
