import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { dictionary } from '../src/lib/dict.js';

// Every dictionary key the code names, as a quoted literal of one of the live areas.
const keyPattern = /['"`]((?:zv|dialer|desktop|update|admin|common|titlebar|app)\.[A-Za-z][\w.]*)['"`]/g;

function sources(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return sources(path);
    return /\.(js|jsx)$/.test(name) && name !== 'dict.js' ? [path] : [];
  });
}

const used = new Map();
for (const file of sources(new URL('../src', import.meta.url).pathname)) {
  for (const m of readFileSync(file, 'utf8').matchAll(keyPattern)) {
    if (!used.has(m[1])) used.set(m[1], file);
  }
}
const placeholders = (text) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

describe('dictionary', () => {
  it('finds the keys the code uses', () => {
    expect(used.size).toBeGreaterThan(100);
  });

  it('has an English and a Chinese text for every key the code uses', () => {
    const missing = [...used].filter(([key]) => {
      const row = dictionary[key];
      return !row || !row[0]?.trim() || !row[1]?.trim();
    });
    expect(missing.map(([key, file]) => `${key} (${file})`)).toEqual([]);
  });

  it('holds no key that no code uses', () => {
    expect(Object.keys(dictionary).filter((k) => !used.has(k))).toEqual([]);
  });

  it('gives both languages the same placeholders', () => {
    const differ = Object.entries(dictionary).filter(
      ([, [en, zh]]) => placeholders(en).join() !== placeholders(zh).join(),
    );
    expect(differ.map(([k]) => k)).toEqual([]);
  });
});
