// What the page reports about itself to the core (kept there only for crash reports).
import type { LabPage, Section, Step } from './screen';

export const RECENT_LIMIT = 8;

export function screenText(step: Step, section: Section, labPage: LabPage): string {
  if (step !== 'app') return step;
  return section === 'lab' && labPage !== 'main' ? `app/lab/${labPage}` : `app/${section}`;
}

/** Appends a screen unless it repeats the last one; keeps the last eight. */
export function pushRecent(recent: readonly string[], screen: string): string[] {
  if (recent[recent.length - 1] === screen) return [...recent];
  return [...recent, screen].slice(-RECENT_LIMIT);
}

export interface UiContext {
  screen: string;
  recent: string[];
  locale: string;
  device: string | null;
  firmware: string | null;
}
