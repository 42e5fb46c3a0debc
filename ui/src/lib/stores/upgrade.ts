// HeadsetUpgradeState: the running headset update as its events describe it.
import { derived, get, writable } from 'svelte/store';
import { call, on, EventNames, type Unlisten } from '$lib/bridge/core';
import { formatError, toApiError } from '$lib/bridge/errors';
import { session } from './session';

export type UpgradePhase = 'idle' | 'running' | 'awaiting-confirm' | 'completed' | 'error';

export interface UpgradeFailure {
  reason: string;
  detail: string | null;
}

export const phase = writable<UpgradePhase>('idle');
export const percent = writable(0);
export const stage = writable('download');
export const pendingConfirm = writable<string | null>(null);
export const upgradeError = writable<UpgradeFailure | null>(null);
export const startError = writable<string | null>(null);
export const cancelling = writable(false);

export const upgradeActive = derived(phase, (p) => p === 'running' || p === 'awaiting-confirm');

// A running update keeps the session: no switching, and a loss ends it without a notice.
session.setUpgradeGuard(() => get(upgradeActive));

let afterReconnect = false;

/** Subscribes to the five update events; answers the removal of all of them. */
export async function listen(): Promise<Unlisten> {
  const stops = await Promise.all([
    on<{ percent: number }>(EventNames.upgradeProgress, (p) => {
      if (afterReconnect) {
        afterReconnect = false;
        percent.set(p.percent);
      } else {
        percent.set(Math.max(get(percent), p.percent));
      }
      stage.set('transferring');
      phase.set('running');
    }),
    on<{ stage: string }>(EventNames.upgradePhase, (p) => {
      if (p.stage === 'reconnecting') afterReconnect = true;
      stage.set(p.stage);
      phase.set('running');
    }),
    on<{ kind: string }>(EventNames.upgradeConfirm, (p) => {
      pendingConfirm.set(p.kind);
      phase.set('awaiting-confirm');
    }),
    on(EventNames.upgradeState, () => {
      phase.set('completed');
    }),
    on<UpgradeFailure>(EventNames.upgradeError, (p) => {
      upgradeError.set(p);
      startError.set(null);
      cancelling.set(false);
      phase.set('error');
    })
  ]);
  return async () => {
    await Promise.all(stops.map((stop) => stop()));
  };
}

export function reset(): void {
  phase.set('idle');
  percent.set(0);
  stage.set('download');
  pendingConfirm.set(null);
  upgradeError.set(null);
  startError.set(null);
  cancelling.set(false);
  afterReconnect = false;
}

/** Asks the update to stop; a refusal counts as cancelled. */
export async function abort(): Promise<void> {
  cancelling.set(true);
  try {
    await call('abort');
  } catch {
    upgradeError.set({ reason: 'user_aborted', detail: null });
    startError.set(null);
    phase.set('error');
    cancelling.set(false);
  }
}

export async function answer(kind: string, proceed: boolean): Promise<void> {
  pendingConfirm.set(null);
  if (!proceed) return abort();
  try {
    await call('confirm', { kind, proceed: true });
  } catch (e) {
    startError.set(formatError(toApiError(e)));
    phase.set('error');
  }
}
