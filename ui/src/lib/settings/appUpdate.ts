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

// An install refused because a firmware update runs: the headset's, or the dongle's.
export const DFU_IN_PROGRESS = 'dfu_in_progress';
export const DONGLE_DFU_IN_PROGRESS = 'dongle_dfu_in_progress';

/** The text key of the phase "error" for the store's last failure. */
export function updateErrorKey(error: string | null): string {
  if (error === DFU_IN_PROGRESS) return 'update.blockedByUpgrade';
  if (error === DONGLE_DFU_IN_PROGRESS) return 'update.blockedByDongleUpgrade';
  return 'update.failed';
}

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
      return { key: updateErrorKey(error), button: check };
    default:
      return {
        key: testBuild ? 'update.appVersionTest' : 'update.appVersion',
        params: { version: current === '' ? '—' : current },
        button: check
      };
  }
}
