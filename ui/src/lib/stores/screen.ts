// ScreenStore: which screen shows is state, not an address.
import { get, writable } from 'svelte/store';
import { hasStoredLocale } from './locale';
import { readStored, writeStored } from './storage';

export type Step =
  | 'language'
  | 'language-settings'
  | 'eula'
  | 'terms'
  | 'privacy'
  | 'manual'
  | 'notices'
  | 'discovery'
  | 'app'
  | 'updating'
  | 'complete'
  | 'cancelled'
  | 'failure'
  | 'settings'
  | 'feedback';
export type Section = 'lab' | 'eq' | 'sound' | 'mine' | 'dongle';
export type LabPage = 'main' | 'auracast';
export type DonglePage = 'main' | 'update';

export const SECTIONS: readonly Section[] = ['lab', 'eq', 'sound', 'mine', 'dongle'];
export const SECTION_LABELS: Record<Section, string> = {
  lab: 'nav_lab',
  eq: 'nav_eq',
  sound: 'nav_sound',
  mine: 'nav_mine',
  dongle: 'nav_dongle'
};

export const EULA_KEY = 'tovra.eula_accepted';

export const eulaAccepted = writable(readStored(EULA_KEY) === '1');
// Written at once when the page loads and again on every change.
eulaAccepted.subscribe((accepted) => writeStored(EULA_KEY, accepted ? '1' : '0'));

export const step = writable<Step>(hasStoredLocale() && get(eulaAccepted) ? 'discovery' : 'language');
export const section = writable<Section>('lab');
export const labPage = writable<LabPage>('main');
export const donglePage = writable<DonglePage>('main');

export function setStep(next: Step): void {
  step.set(next);
}

export function openSection(next: Section): void {
  labPage.set('main');
  donglePage.set('main');
  section.set(next);
  if (get(step) !== 'app') step.set('app');
}

export function visibleSections(hasHeadset: boolean, dongleAttached: boolean): Section[] {
  return SECTIONS.filter((s) => (s === 'dongle' ? dongleAttached : hasHeadset));
}
