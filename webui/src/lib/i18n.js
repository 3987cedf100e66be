// The language service: English or Simplified Chinese from one dictionary, the choice kept in
// local storage and mirrored in the document's language attribute.
import { dictionary } from './dict.js';
import { createStore } from './store.js';

export const LANG_KEY = 'halvik.lang';
export const languages = [
  { code: 'en', label: 'English', column: 0 },
  { code: 'zh', label: '中文', column: 1 },
];

const known = (code) => languages.some((l) => l.code === code);

function storedLanguage() {
  try {
    const code = localStorage.getItem(LANG_KEY);
    return known(code) ? code : 'en';
  } catch {
    return 'en';
  }
}

export const lang = createStore(typeof localStorage === 'undefined' ? 'en' : storedLanguage());

// "{name}" at every occurrence becomes the value of that name; unknown names stay as written.
export function fill(text, values) {
  if (!values) return text;
  return text.replace(/\{(\w+)\}/g, (m, name) => (name in values ? String(values[name]) : m));
}

// The key's text in the given language, else the English text, else the key itself.
export function translateIn(code, key, values, table = dictionary) {
  const row = table[key];
  const column = languages.find((l) => l.code === code)?.column ?? 0;
  const text = row?.[column] ?? row?.[0] ?? key;
  return fill(text, values);
}

export function t(key, values) {
  return translateIn(lang.get(), key, values);
}

export function documentLanguage(code) {
  return code === 'zh' ? 'zh-CN' : code;
}

export function applyLanguage(code) {
  if (typeof document !== 'undefined') document.documentElement.lang = documentLanguage(code);
}

export function pickLanguage(code) {
  if (!known(code)) return;
  try {
    localStorage.setItem(LANG_KEY, code);
  } catch {
    // the choice then lasts for this page only
  }
  applyLanguage(code);
  lang.set(() => code);
}
