// DiscoveryStore: the headsets offered for connection, from `discover` and "discovery://found",
// with the dongle route merged in and the pairing request.
import { get, writable } from 'svelte/store';
import { call, on, EventNames, type Unlisten } from '$lib/bridge/core';
import { toApiError, type ApiError } from '$lib/bridge/errors';
import { locale } from './locale';

export interface DiscoveredDevice {
  id: string;
  name: string;
  paired: boolean;
  connected: boolean;
  dongle: boolean;
}

export interface DongleRoute {
  id: string;
  name: string;
  address: string | null;
}

/** Hexadecimal digits only, lower-cased: how ids and addresses are compared. */
export function hexDigits(text: string | null | undefined): string {
  return (text ?? '').replace(/[^0-9a-fA-F]/g, '').toLowerCase();
}

const rank = (d: DiscoveredDevice) => (d.connected ? 0 : d.paired ? 1 : 2);

/** Connected first, then paired, then the rest; by name in the locale's collation within a rank. */
export function sortDevices(list: readonly DiscoveredDevice[], lang: string = get(locale)): DiscoveredDevice[] {
  const collator = new Intl.Collator(lang);
  return [...list].sort((a, b) => rank(a) - rank(b) || collator.compare(a.name ?? '', b.name ?? ''));
}

/** The list with the dongle route merged in (see `syncDongleRoute`). */
export function mergeDongleRoute(
  list: readonly DiscoveredDevice[],
  route: DongleRoute | null,
  lang?: string
): DiscoveredDevice[] {
  const plain = list.filter((d) => !d.dongle);
  if (!route) return sortDevices(plain, lang);
  const address = hexDigits(route.address);
  if (address && plain.some((d) => d.connected && hexDigits(d.id) === address)) return sortDevices(plain, lang);
  const rest = address ? plain.filter((d) => hexDigits(d.id) !== address) : plain;
  return sortDevices([...rest, { id: route.id, name: route.name, paired: true, connected: true, dongle: true }], lang);
}

function sameList(a: readonly DiscoveredDevice[], b: readonly DiscoveredDevice[]): boolean {
  return (
    a.length === b.length &&
    a.every((d, i) => d.id === b[i].id && d.name === b[i].name && d.connected === b[i].connected)
  );
}

const asList = (value: unknown): DiscoveredDevice[] => (Array.isArray(value) ? (value as DiscoveredDevice[]) : []);

class DiscoveryStore {
  readonly devices = writable<DiscoveredDevice[]>([]);
  readonly scanning = writable(false);
  readonly scanningMore = writable(false);
  readonly error = writable<ApiError | null>(null);
  readonly pairingId = writable<string | null>(null);
  readonly pairError = writable<ApiError | null>(null);
  #found: Promise<Unlisten> | null = null;
  #running: Promise<void> | null = null;

  #listen(): Promise<Unlisten> {
    if (!this.#found) {
      const attempt = on<{ devices: DiscoveredDevice[]; scanning: boolean }>(EventNames.discoveryFound, (e) => {
        this.devices.set(sortDevices(asList(e?.devices)));
        this.scanningMore.set(e?.scanning === true);
      });
      this.#found = attempt;
      attempt.catch(() => {
        if (this.#found === attempt) this.#found = null;
      });
    }
    return this.#found;
  }

  /** The running search, started when none runs. */
  scan(): Promise<void> {
    if (!this.#running) {
      this.#running = this.#search().finally(() => {
        this.#running = null;
      });
    }
    return this.#running;
  }

  waitForScan(): Promise<void> {
    return this.#running ?? Promise.resolve();
  }

  async #search(): Promise<void> {
    this.scanning.set(true);
    this.scanningMore.set(true);
    this.error.set(null);
    this.devices.set([]);
    try {
      await this.#listen();
      this.devices.set(sortDevices(asList(await call('discover'))));
    } catch (e) {
      this.error.set(toApiError(e));
    } finally {
      this.scanning.set(false);
      this.scanningMore.set(false);
    }
  }

  syncDongleRoute(route: DongleRoute | null): void {
    const current = get(this.devices);
    const next = mergeDongleRoute(current, route);
    if (!sameList(current, next)) this.devices.set(next);
  }

  async pair(id: string): Promise<boolean> {
    this.pairingId.set(id);
    this.pairError.set(null);
    try {
      await call('pair', { device_id: id });
      this.devices.update((list) => sortDevices(list.map((d) => (d.id === id ? { ...d, paired: true } : d))));
      return true;
    } catch (e) {
      this.pairError.set(toApiError(e));
      return false;
    } finally {
      this.pairingId.set(null);
    }
  }
}

export const discovery = new DiscoveryStore();
export type { DiscoveryStore };
