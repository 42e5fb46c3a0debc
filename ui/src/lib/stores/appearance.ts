// AppearanceStore: the chosen appearance under "tovra.appearance" and the resolved theme.
import { derived, readable, writable } from 'svelte/store';
import { readStored, writeStored } from './storage';

export type Appearance = 'light' | 'dark' | 'system';
export type Theme = 'light' | 'dark';
export const APPEARANCE_KEY = 'tovra.appearance';

export function isAppearance(value: unknown): value is Appearance {
  return value === 'light' || value === 'dark' || value === 'system';
}

const stored = readStored(APPEARANCE_KEY);
export const appearance = writable<Appearance>(isAppearance(stored) ? stored : 'system');

/** Whether the desktop prefers a dark colour scheme, followed while the page runs. */
export const systemPrefersDark = readable(false, (set) => {
  const query = typeof matchMedia === 'function' ? matchMedia('(prefers-color-scheme: dark)') : null;
  if (!query) return;
  set(query.matches);
  const changed = (e: MediaQueryListEvent) => set(e.matches);
  query.addEventListener('change', changed);
  return () => query.removeEventListener('change', changed);
});

export function resolveTheme(choice: Appearance, prefersDark: boolean): Theme {
  if (choice === 'system') return prefersDark ? 'dark' : 'light';
  return choice;
}

export const theme = derived([appearance, systemPrefersDark], ([choice, dark]) => resolveTheme(choice, dark));

export function setAppearance(value: Appearance): void {
  appearance.set(value);
  writeStored(APPEARANCE_KEY, value);
}
