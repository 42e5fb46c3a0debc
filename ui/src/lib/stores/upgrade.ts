// HeadsetUpgradeState: the running headset update as its events describe it.
import { derived, get, writable } from 'svelte/store';
import { call, on, EventNames, type Unlisten } from '$lib/bridge/core';
import { formatError, toApiError } from '$lib/bridge/errors';
import { toasts } from '$lib/bridge/toasts';
import { session } from './session';
import { discovery } from './discovery';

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
/** The version being installed; empty for a local file. */
export const targetVersion = writable('');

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
      // the new firmware version shows on the complete screen
      void session.refreshSnapshot();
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

/** Starts an update of a manifest branch, or of the staged local file with the id "file". */
export async function start(branchId: string): Promise<void> {
  upgradeError.set(null);
  startError.set(null);
  percent.set(0);
  stage.set('download');
  phase.set('running');
  // a running search holds the radio the update needs
  await discovery.waitForScan();
  try {
    await call('start_upgrade', { branch_id: branchId });
  } catch (e) {
    startError.set(formatError(toApiError(e)));
    phase.set('error');
    return;
  }
  // events may have moved the stage on before the answer came
  if (get(stage) === 'download') stage.set('transferring');
}

/**
 * Asks the update to stop. The native side confirms with a "user_aborted" error event. Only
 * "no_upgrade_running" means nothing is left to stop, and only while no outcome has arrived;
 * any other refusal leaves the update running as it is.
 */
export async function abort(): Promise<void> {
  cancelling.set(true);
  try {
    await call('abort');
  } catch (e) {
    const error = toApiError(e);
    cancelling.set(false);
    const outcome = get(phase);
    if (outcome === 'completed' || outcome === 'error') return;
    if (error.code === 'no_upgrade_running') {
      upgradeError.set({ reason: 'user_aborted', detail: null });
      startError.set(null);
      phase.set('error');
    } else {
      toasts.error(error);
    }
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
