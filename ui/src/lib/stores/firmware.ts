// FirmwareCheckState: the last answer of `check_firmware` and the offer made from it.
import { derived, writable } from 'svelte/store';
import { call } from '$lib/bridge/core';
import { formatError, toApiError } from '$lib/bridge/errors';
import { compareVersions, extractVersion } from '$lib/headset/model';
import { snapshot } from './session';

export interface BranchInfo {
  id: string;
  name: string;
  description: string;
  description_fi: string;
  description_de: string;
  latest_version: string;
  firmware_path: string;
}

export interface FirmwareCheckResult {
  branches: BranchInfo[];
  update_available: boolean;
  current_version: string | null;
}

export type OfferAction = { kind: 'none' } | { kind: 'choose' } | { kind: 'update'; branch: BranchInfo };

export interface Offer {
  target: BranchInfo | null;
  action: OfferAction;
}

/** What to suggest: the newest branch above the installed version, and whether to choose or update. */
export function makeOffer(result: FirmwareCheckResult): Offer {
  const branches = Array.isArray(result.branches) ? result.branches : [];
  const current = extractVersion(result.current_version);
  let target: BranchInfo | null = null;
  let best: string | null = null;
  for (const b of branches) {
    const v = extractVersion(b.latest_version);
    if (!current || !v || compareVersions(v, current) <= 0) continue;
    if (best === null || compareVersions(v, best) > 0) {
      target = b;
      best = v;
    }
  }
  if (branches.length >= 2) return { target, action: { kind: 'choose' } };
  if (branches.length === 1 && target === branches[0]) return { target, action: { kind: 'update', branch: target } };
  return { target, action: { kind: 'none' } };
}

let checkedFor: string | null = null;

export const firmware = writable<FirmwareCheckResult | null>(null);
export const checking = writable(false);
export const firmwareError = writable<string | null>(null);
export const offer = derived(firmware, (f) => (f ? makeOffer(f) : null));

/** Asks the core which firmware exists for the connected headset. */
export async function check(): Promise<void> {
  const headset = checkedFor;
  checking.set(true);
  firmwareError.set(null);
  try {
    const answer = await call<FirmwareCheckResult>('check_firmware');
    if (headset === checkedFor) firmware.set(answer);
  } catch (e) {
    if (headset === checkedFor) firmwareError.set(formatError(toApiError(e)));
  } finally {
    checking.set(false);
  }
}

export function reset(): void {
  firmware.set(null);
  firmwareError.set(null);
}

// An answer belongs to one headset: another headset, or none, forgets it.
snapshot.subscribe((s) => {
  const id = s?.deviceId ?? null;
  if (id !== checkedFor) {
    checkedFor = id;
    reset();
  }
});
