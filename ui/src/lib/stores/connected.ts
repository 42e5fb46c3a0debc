// ConnectedHeadsetStore: the headsets connected to the computer right now, for the switch menu.
import { writable } from 'svelte/store';
import { call } from '$lib/bridge/core';
import { toasts } from '$lib/bridge/toasts';
import { setStep } from './screen';
import { session } from './session';
import { hexDigits, type DiscoveredDevice } from './discovery';

class ConnectedHeadsetStore {
  readonly list = writable<DiscoveredDevice[]>([]);
  #running: Promise<void> | null = null;

  /** One refresh at a time; later callers share the running one. A failure keeps the old list. */
  refresh(): Promise<void> {
    if (!this.#running) {
      this.#running = (async () => {
        try {
          const answer = await call<DiscoveredDevice[]>('connected_headsets');
          if (Array.isArray(answer)) this.list.set(answer);
        } catch {
          // the menu keeps what it showed
        } finally {
          this.#running = null;
        }
      })();
    }
    return this.#running;
  }

  async switchTo(device: DiscoveredDevice): Promise<boolean> {
    const ok = await session.switchTo(device.id, device.name, (error) => {
      toasts.error(error);
      setStep('discovery');
    });
    if (ok) void this.refresh();
    return ok;
  }
}

export const connectedHeadsets = new ConnectedHeadsetStore();

/** Whether a record of the switch list is the headset in use (directly or behind the dongle). */
export function isInUse(record: DiscoveredDevice, currentId: string | null, donglePeerAddress: string | null): boolean {
  if (!currentId) return false;
  if (record.id === currentId) return true;
  if (!currentId.startsWith('dongle:') || record.dongle) return false;
  const a = hexDigits(record.id);
  return a.length === 12 && !/^0+$/.test(a) && a === hexDigits(donglePeerAddress);
}

/** Two names equal after trimming, collapsing blanks and lower-casing; empty names skipped. */
export function hasDuplicateNames(list: readonly { name: string }[]): boolean {
  const seen = new Set<string>();
  for (const d of list) {
    const n = (d.name ?? '').trim().replace(/\s+/g, ' ').toLowerCase();
    if (n === '') continue;
    if (seen.has(n)) return true;
    seen.add(n);
  }
  return false;
}
