// LocaleStore: the page's language, kept under "tovra.locale".
import { writable } from 'svelte/store';
import { hasStored, readStored, writeStored } from './storage';

export type Locale = 'en' | 'fi' | 'de';
export const LOCALES: readonly Locale[] = ['en', 'fi', 'de'];
export const LOCALE_KEY = 'tovra.locale';

export function isLocale(value: unknown): value is Locale {
  return typeof value === 'string' && (LOCALES as readonly string[]).includes(value);
}

function initialLocale(): Locale {
  const stored = readStored(LOCALE_KEY);
  return isLocale(stored) ? stored : 'en';
}

export const locale = writable<Locale>(initialLocale());

// Every change after the first value is stored at once, so picking a language already keeps it.
let first = true;
locale.subscribe((value) => {
  if (first) {
    first = false;
    return;
  }
  writeStored(LOCALE_KEY, value);
});

export function setLocale(value: Locale): void {
  locale.set(value);
  writeStored(LOCALE_KEY, value);
}

export function hasStoredLocale(): boolean {
  return hasStored(LOCALE_KEY);
}
