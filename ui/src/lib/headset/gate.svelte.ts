// The session as the headset controls read it, reactively, and the feature gate of every control.
import { fromStore } from 'svelte/store';
import { snapshot, status, switchingTo } from '$lib/stores/session';
import { featureVersion, type DeviceSnapshot, type DeviceState } from './model';

const snap = fromStore(snapshot);
const stat = fromStore(status);
const switching = fromStore(switchingTo);

export const view = {
  get snapshot(): DeviceSnapshot | null {
    return snap.current;
  },
  get state(): DeviceState | null {
    return snap.current?.state ?? null;
  },
  get model(): string | null {
    return snap.current?.model ?? null;
  },
  get status() {
    return stat.current;
  },
  get ready(): boolean {
    return stat.current?.state === 'ready';
  },
  get switchingTo() {
    return switching.current;
  }
};

export const FeatureId = Object.freeze({
  BASIC: 0,
  MUSIC_PROCESSING: 5,
  UPGRADE: 6,
  HANDSET_SERVICE: 7,
  AUDIO_CURATION: 8,
  STATISTICS: 12,
  BATTERY: 13,
  TOVRA: 31
});

/** True while the session is ready, the gate does not block and the headset lists the feature. */
export function featureAvailable(id: number, minimum = 1): boolean {
  const s = snap.current;
  if (!s?.state || stat.current?.state !== 'ready') return false;
  if (s.firmwareGate?.blocked === true) return false;
  const version = featureVersion(s.state, id);
  return version !== null && version >= minimum;
}
