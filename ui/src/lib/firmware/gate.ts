// FirmwareGateView: the headset's minimum-firmware gate as the snapshot reports it.
import { derived, type Readable } from 'svelte/store';
import { deviceInfo, snapshot } from '$lib/stores/session';

export interface GateResult {
  blocked?: boolean;
  minimum?: string | null;
  [key: string]: unknown;
}

export interface GateView {
  result: GateResult | null;
  known: boolean;
  blocked: boolean;
  minimum: string | null;
  current: string | null;
  model: string | null;
}

export const gate: Readable<GateView> = derived([snapshot, deviceInfo], ([s, info]) => {
  const result = (s?.firmwareGate ?? null) as GateResult | null;
  const current = s?.state?.info?.firmwareVersion;
  return {
    result,
    known: result !== null,
    blocked: result?.blocked === true,
    minimum: typeof result?.minimum === 'string' ? result.minimum : null,
    current: current != null && current !== '' ? String(current) : null,
    model: info?.model || null
  };
});

export const gateBlocked: Readable<boolean> = derived(gate, (g) => g.blocked);
