// The legal documents by document and language, and their date. A missing language falls back
// to English; a missing document is empty.
import type { Locale } from '$lib/stores/locale';

export type LegalDocument = 'eula' | 'guide' | 'privacy';

/** The date of the last change of every legal document. */
export const TERMS_DATE = '2026-09-27';

const FILES = import.meta.glob<string>('../i18n/legal/*/*.html', { query: '?raw', import: 'default', eager: true });
const DOCUMENTS: Partial<Record<string, string>> = Object.fromEntries(
  Object.entries(FILES).map(([path, text]) => [path.replace('../i18n/legal/', './i18n/legal/'), text])
);

export function legalText(document: LegalDocument, lang: Locale): string {
  return DOCUMENTS[`./i18n/legal/${lang}/${document}.html`] ?? DOCUMENTS[`./i18n/legal/en/${document}.html`] ?? '';
}

/** The date with a numeric day, the full month name and the year, in UTC. */
export function legalDate(isoDate: string, lang: Locale): string {
  const tag = lang === 'en' ? 'en-GB' : lang;
  return new Intl.DateTimeFormat(tag, { day: 'numeric', month: 'long', year: 'numeric', timeZone: 'UTC' }).format(
    new Date(`${isoDate}T00:00:00Z`)
  );
}
