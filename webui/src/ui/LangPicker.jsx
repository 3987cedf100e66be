import { lang, languages, pickLanguage, t } from '../lib/i18n.js';
import { useStore } from '../lib/store.js';

export function LangPicker() {
  const code = useStore(lang);
  return (
    <select
      class="lang"
      title={t('common.language')}
      aria-label={t('common.language')}
      value={code}
      onChange={(e) => pickLanguage(e.currentTarget.value)}
    >
      {languages.map((l) => (
        <option key={l.code} value={l.code}>
          {l.label}
        </option>
      ))}
    </select>
  );
}
