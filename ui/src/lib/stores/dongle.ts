// DongleStore: the attached dongles with their live state, as the dongle service reports them,
// and the requests that change the dongle's mode and start its pairing. Every view works on the
// first dongle of the list only.
import { derived, get, writable, type Readable } from 'svelte/store';
import { call, on, EventNames } from '$lib/bridge/core';
import { toApiError, type ApiError } from '$lib/bridge/errors';
import { toasts } from '$lib/bridge/toasts';
import { snapshot } from './session';

export type DongleMode = 'hq' | 'gaming' | 'broadcast';
export type TransportPolicy = 'auto' | 'classic' | 'le';

export interface DonglePeer {
  connected: boolean;
  name: string | null;
  address: string | null;
  activeTransport: string | null;
  tovra: boolean;
}

export interface ControlTarget {
  route: 'classic' | 'le';
  available: boolean;
  reason: string | null;
  upgrade: boolean;
  address: string | null;
}

export interface DongleLive {
  deviceId: string;
  firmware: string | null;
  buildId?: number | string | null;
  channel?: 'production' | 'test' | 'unknown';
  codecs?: string[];
  canSetMode: boolean;
  canSetModeDuringCall: boolean;
  canPair: boolean;
  mode: DongleMode | null;
  transportPolicy: TransportPolicy;
  requestedMode: DongleMode | null;
  transitioning: boolean;
  connection: string;
  activeTransport: string | null;
  codec: string;
  adaptiveMode: string | null;
  radioRateHz: number | null;
  call: boolean;
  pairing: boolean;
  broadcastStreaming: boolean;
  usbMicrophone: boolean;
  tunnel: boolean;
  headsetRoute: string | null;
  localMicMute: boolean | null;
  peer: DonglePeer | null;
  controlTarget: ControlTarget | null;
}

export interface DongleSummary {
  deviceId: string;
  product: string;
  firmware: { kind: 'unknown' } | { kind: 'version'; major: number; minor: number };
  control: boolean;
  tunnel: boolean;
  live: DongleLive | null;
}

export interface FirmwareCheck {
  current: string | null;
  latest: string | null;
  decision: string;
  reason: string | null;
  source: string | null;
}

export type DongleUpdate =
  | { stage: 'idle' }
  | { stage: 'checking' }
  | { stage: 'checked'; check: FirmwareCheck }
  | { stage: 'running'; phase: string; pct: number; target: string | null }
  | { stage: 'done'; version: string | null }
  | { stage: 'failed'; reason: string }
  | { stage: 'error'; error: ApiError };

export type CallLock = 'none' | 'warn' | 'lock';

/** How a call or the USB microphone limits mode changes on this dongle. */
export function callLock(live: DongleLive | null): CallLock {
  if (!live || (!live.call && !live.usbMicrophone)) return 'none';
  return live.canSetModeDuringCall && live.mode !== 'broadcast' ? 'warn' : 'lock';
}

/** The translation key, or the peer's own name, of the headset on the dongle. */
export function dongleHeadsetName(live: DongleLive | null, translate: (key: string) => string): string | null {
  const peer = live?.peer;
  if (!peer?.connected) return null;
  if (peer.name) return peer.name;
  return translate(peer.tovra ? 'dongle.headsetTovra' : 'dongle.headsetUnnamed');
}

const isSummary = (v: unknown): v is DongleSummary => typeof (v as DongleSummary)?.deviceId === 'string';

class DongleStore {
  readonly list = writable<DongleSummary[]>([]);
  readonly update = writable<DongleUpdate>({ stage: 'idle' });
  readonly busy = writable(false);
  readonly micMuteBusy = writable(false);

  readonly current: Readable<DongleSummary | null> = derived(this.list, (l) => l[0] ?? null);
  readonly live: Readable<DongleLive | null> = derived(this.current, (c) => c?.live ?? null);
  readonly attached: Readable<boolean> = derived(this.list, (l) => l.length > 0);
  /** A dongle firmware update is under way: restarts, installs and closing wait for it. */
  readonly updateRunning: Readable<boolean> = derived(this.update, (u) => u.stage === 'running');
  readonly headsetViaDongle: Readable<boolean> = derived(snapshot, (s) => (s?.deviceId ?? '').startsWith('dongle:'));
  readonly headsetUpdateBlocked: Readable<boolean> = derived(
    [this.headsetViaDongle, this.live],
    ([via, live]) => via && live?.controlTarget?.upgrade === false
  );
  readonly firmware: Readable<string | null> = derived(this.current, (c) => {
    if (c?.live?.firmware) return c.live.firmware;
    return c?.firmware?.kind === 'version' ? `${c.firmware.major}.${c.firmware.minor}` : null;
  });

  #started = false;

  /** Subscribes to the dongle events and takes the list; runs once. Failures leave the list empty. */
  async start(): Promise<void> {
    if (this.#started) return;
    this.#started = true;
    await Promise.all([
      on<DongleSummary>(EventNames.dongleAttached, (s) => this.#attached(s)).catch(() => {}),
      on<{ deviceId: string }>(EventNames.dongleDetached, (e) => this.#detached(e)).catch(() => {}),
      on<DongleLive>(EventNames.dongleLive, (l) => this.#live(l)).catch(() => {})
    ]);
    try {
      const answer = await call<DongleSummary[]>('list_dongles');
      if (Array.isArray(answer)) this.list.set(answer.filter(isSummary));
    } catch {
      // no dongle service: nothing is attached as far as the page knows
    }
  }

  /** Asks the dongle for a mode and, when given, a link policy; a second request while one runs is dropped. */
  async setMode(mode: DongleMode, transport: TransportPolicy | null = null): Promise<void> {
    const dongle = get(this.current);
    if (!dongle || get(this.busy)) return;
    this.busy.set(true);
    try {
      const answer = await call<string>('dongle_set_mode', { device_id: dongle.deviceId, mode, transport });
      if (answer === 'stored_not_active') toasts.info('dongle.storedNotActive');
    } catch (e) {
      toasts.error(toApiError(e));
    } finally {
      this.busy.set(false);
    }
  }

  /** Starts the dongle's search for headphones; answers true when the dongle took the request. */
  async startPairing(): Promise<boolean> {
    const dongle = get(this.current);
    if (!dongle || get(this.busy)) return false;
    this.busy.set(true);
    try {
      await call('dongle_start_pairing', { device_id: dongle.deviceId });
      return true;
    } catch (e) {
      toasts.error(toApiError(e));
      return false;
    } finally {
      this.busy.set(false);
    }
  }

  /** Back to "idle", unless an update runs. */
  resetUpdate(): void {
    if (get(this.update).stage !== 'running') this.update.set({ stage: 'idle' });
  }

  #attached(summary: DongleSummary): void {
    if (!isSummary(summary)) return;
    this.list.update((list) => {
      const i = list.findIndex((d) => d.deviceId === summary.deviceId);
      if (i < 0) return [...list, summary];
      const old = list[i];
      const next = !summary.live && summary.control ? { ...summary, live: old.live } : summary;
      return list.map((d, j) => (j === i ? next : d));
    });
  }

  #detached(event: { deviceId: string }): void {
    const list = get(this.list).filter((d) => d.deviceId !== event?.deviceId);
    this.list.set(list);
    if (list.length === 0) this.resetUpdate();
  }

  #live(live: DongleLive): void {
    if (typeof live?.deviceId !== 'string') return;
    const list = get(this.list);
    if (!list.some((d) => d.deviceId === live.deviceId)) return;
    this.list.set(list.map((d) => (d.deviceId === live.deviceId ? { ...d, live } : d)));
  }
}

export const dongle = new DongleStore();
export type { DongleStore };

export const dongleAttached = dongle.attached;
