import { describe, expect, it } from 'vitest';
import {
  agoText,
  clockText,
  durationText,
  folderLabel,
  initials,
  mediaKind,
  rateText,
  sizeText,
  tail,
  unreadText,
  viaText,
} from '../src/lib/format.js';

const tr = (key, values) => (values ? `${key}:${JSON.stringify(values)}` : key);

describe('agoText', () => {
  const now = 1_700_000_000;
  const ago = (s) => agoText(now - s, now * 1000, tr);
  it.each([
    [0, 'zv.agoNow'],
    [59, 'zv.agoNow'],
    [60, 'zv.agoMin:{"n":1}'],
    [3599, 'zv.agoMin:{"n":59}'],
    [3600, 'zv.agoHour:{"n":1}'],
    [86399, 'zv.agoHour:{"n":23}'],
    [86400, 'zv.agoDay:{"n":1}'],
    [7 * 86400 - 1, 'zv.agoDay:{"n":6}'],
  ])('%i s ago is %s', (s, text) => expect(ago(s)).toBe(text));

  it('shows a date for a week or more ago and for the future, nothing for 0', () => {
    const date = (s) => new Date(s * 1000).toLocaleDateString();
    expect(ago(7 * 86400)).toBe(date(now - 7 * 86400));
    expect(ago(-5)).toBe(date(now + 5));
    expect(agoText(0, now * 1000, tr)).toBe('');
  });
});

describe('sizes, rates and durations', () => {
  it.each([
    [0, ''],
    [1, '1 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1024 * 1024 * 5.25, '5.3 MB'],
    [1024 ** 3 * 2, '2.0 GB'],
    [1024 ** 4 * 3, '3072.0 GB'],
  ])('size %d is "%s"', (n, text) => expect(sizeText(n)).toBe(text));

  it('rate is the size per second, empty when not positive', () => {
    expect(rateText(2048)).toBe('2.0 KB/s');
    expect(rateText(0)).toBe('');
    expect(rateText(-1)).toBe('');
    expect(rateText(10, (n) => `<${n}>`)).toBe('<10>/s');
  });

  it.each([
    [undefined, ''],
    [null, ''],
    [-1, ''],
    [0, '0s'],
    [59.4, '59s'],
    [59.6, '1:00'],
    [61, '1:01'],
    [3599, '59:59'],
    [3600, '1:00:00'],
    [3 * 3600 + 5 * 60 + 7, '3:05:07'],
  ])('duration %s is "%s"', (s, text) => expect(durationText(s)).toBe(text));

  it('clock is HH:MM:SS of local time', () => {
    const d = new Date(2024, 0, 2, 3, 4, 5);
    expect(clockText(d.getTime() / 1000)).toBe('03:04:05');
  });
});

describe('names and marks', () => {
  it.each([
    ['studio-desk', 'ST'],
    ['x', 'X'],
    ['  ', '·'],
    [undefined, '·'],
    ['王小明', '王小'],
    ['😀smile', '😀S'],
  ])('initials of %s', (name, text) => expect(initials(name)).toBe(text));

  it('ends of ids and unread badges', () => {
    expect(tail('12D3KooWabcdefghij', 6)).toBe('efghij');
    expect(tail('abc', 6)).toBe('abc');
    expect(tail(undefined, 6)).toBe('');
    expect([0, 99, 100].map(unreadText)).toEqual(['0', '99', '99+']);
  });

  it.each([
    ['held at the signal', 'zv.viaMailed'],
    ['direct', 'zv.viaDirect'],
    ['relayed via relay-eu-1', 'zv.viaRelayed:{"name":"relay-eu-1"}'],
    ['lan', 'lan'],
    ['', ''],
  ])('via "%s"', (via, text) => expect(viaText(via, tr)).toBe(text));

  it.each([
    ['Photo.JPG', false, 'image'],
    ['a.webp', false, 'image'],
    ['clip.MoV', false, 'video'],
    ['movie.ogv', false, 'video'],
    ['pictures.png', true, ''],
    ['notes.txt', false, ''],
    ['README', false, ''],
  ])('%s (folder %s) is "%s"', (name, folder, kind) => expect(mediaKind(name, folder)).toBe(kind));

  it.each([
    ['C:\\Users\\Mum\\Pictures\\Holidays2024', 'Holidays2024'],
    ['/srv/share/a-much-longer-folder-name/', 'a-much-longe…'],
    ['D:\\', 'D:'],
    ['', ''],
  ])('folder label of %s', (root, text) => expect(folderLabel(root)).toBe(text));
});
