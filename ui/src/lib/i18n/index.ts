// The page's translation function `$t`, following LocaleStore.
import { derived } from 'svelte/store';
import { locale, type Locale } from '$lib/stores/locale';
import en from './tables/en.json';
import fi from './tables/fi.json';
import de from './tables/de.json';
import { assemble, translate, type Params, type Table } from './lookup';

export const TABLES: Record<Locale, Table> = { en: assemble(en), fi: assemble(fi), de: assemble(de) };

export type Translate = (key: string, params?: Params) => string;

export function translatorFor(code: Locale): Translate {
  const table = TABLES[code] ?? TABLES.en;
  return (key, params) => translate(table, key, params);
}

export const t = derived(locale, (code) => translatorFor(code));
