// AppUpdateStore's reactive values, one set for the page; its operations are in
// $lib/stores/appUpdate.
import { writable } from 'svelte/store';

export type UpdatePhase = 'idle' | 'checking' | 'available' | 'uptodate' | 'downloading' | 'error';

export const updatePhase = writable<UpdatePhase>('idle');
export const updateVersion = writable<string | null>(null);
export const updateProgress = writable(0);
export const updateError = writable<string | null>(null);
export const appVersion = writable('');
export const updatePromptOpen = writable(false);
export const updateChannel = writable<'stable' | 'staging'>('stable');

export interface UpdateCard {
  key: string;
  params?: Record<string, string | number>;
  button: 'install' | 'check' | null;
}

/** The settings card's text and button for the store's values. */
export function updateCard(
  phase: UpdatePhase,
  version: string | null,
  progress: number,
  error: string | null,
  current: string,
  testBuild: boolean
): UpdateCard {
  const check = 'check' as const;
  switch (phase) {
    case 'checking':
      return { key: 'update.checking', button: check };
    case 'available':
      return { key: 'update.available', params: { version: version ?? '' }, button: 'install' };
    case 'downloading':
      return { key: 'update.downloading', params: { pct: progress }, button: null };
    case 'uptodate':
      return { key: 'update.upToDate', button: check };
    case 'error':
      return { key: error === 'dfu_in_progress' ? 'update.blockedByUpgrade' : 'update.failed', button: check };
    default:
      return {
        key: testBuild ? 'update.appVersionTest' : 'update.appVersion',
        params: { version: current === '' ? '—' : current },
        button: check
      };
  }
}
