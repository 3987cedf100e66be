import { afterEach, describe, expect, it, vi } from 'vitest';
import { fill, translateIn } from '../src/lib/i18n.js';

const table = {
  'zv.both': ['Hello {name}, {name}!', '你好 {name}，{name}！'],
  'zv.enOnly': ['English only'],
};

describe('translate', () => {
  it('falls back from Chinese to English to the key', () => {
    expect(translateIn('zh', 'zv.both', { name: 'A' }, table)).toBe('你好 A，A！');
    expect(translateIn('zh', 'zv.enOnly', undefined, table)).toBe('English only');
    expect(translateIn('zh', 'zv.missing', undefined, table)).toBe('zv.missing');
    expect(translateIn('en', 'zv.both', { name: 0 }, table)).toBe('Hello 0, 0!');
  });

  it('leaves placeholders without a value as written', () => {
    expect(fill('{n} of {max}', { n: 3 })).toBe('3 of {max}');
    expect(fill('{n}', undefined)).toBe('{n}');
  });
});

describe('language choice', () => {
  function storage(initial) {
    const m = new Map(initial ? [['halvik.lang', initial]] : []);
    return { getItem: (k) => m.get(k) ?? null, setItem: (k, v) => m.set(k, v), m };
  }

  async function load(stored) {
    vi.resetModules();
    const local = storage(stored);
    const doc = { documentElement: { lang: '' } };
    vi.stubGlobal('localStorage', local);
    vi.stubGlobal('document', doc);
    return { ...(await import('../src/lib/i18n.js')), local, doc };
  }

  afterEach(() => vi.unstubAllGlobals());

  it.each([
    ['zh', 'zh'],
    ['en', 'en'],
    ['fr', 'en'],
    [null, 'en'],
  ])('stored %s starts in %s', async (stored, expected) => {
    const { lang } = await load(stored);
    expect(lang.get()).toBe(expected);
  });

  it('a pick is stored and sets the document language; unknown codes are ignored', async () => {
    const { lang, pickLanguage, t, local, doc } = await load(null);
    pickLanguage('zh');
    expect(lang.get()).toBe('zh');
    expect(local.m.get('halvik.lang')).toBe('zh');
    expect(doc.documentElement.lang).toBe('zh-CN');
    expect(t('common.cancel')).toBe('取消');
    pickLanguage('fr');
    expect(lang.get()).toBe('zh');
    pickLanguage('en');
    expect(doc.documentElement.lang).toBe('en');
  });
});
