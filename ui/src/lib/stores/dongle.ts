// DongleStore: the attached dongles with their live state, as the dongle service reports them,
// the requests that change the dongle's mode, pairing and microphone setting, and its firmware
// check and update. Every view works on the first dongle of the list only.
import { derived, get, writable, type Readable } from 'svelte/store';
import { call, on, EventNames } from '$lib/bridge/core';
import { toApiError, type ApiError } from '$lib/bridge/errors';
import { toasts } from '$lib/bridge/toasts';
import { session, snapshot } from './session';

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
  route: 'classic' | 'le' | null;
  available: boolean;
  reason: string | null;
  upgrade: boolean;
  address: string | null;
}

/** The dongle's live record as the core sends it; the page reads it by key only. */
export interface DongleLive {
  deviceId: string;
  firmware: string | null;
  buildId: number | null;
  channel: 'production' | 'test' | 'unknown';
  consumer: boolean;
  codecs: string[];
  canSetMode: boolean;
  canSetModeDuringCall: boolean;
  canPair: boolean;
  canForceCodec: boolean;
  canEditBroadcast: boolean;
  mode: DongleMode | null;
  transportPolicy: TransportPolicy | null;
  requestedMode: DongleMode | null;
  requestedTransportPolicy: TransportPolicy | null;
  connection: string | null;
  activeTransport: string | null;
  codec: string | null;
  adaptiveMode: 'unknown' | 'hq' | 'low_latency' | 'lossless' | null;
  radioRateHz: number | null;
  bitrate: number | null;
  streaming: boolean | null;
  call: boolean;
  pairing: boolean | null;
  transitioning: boolean | null;
  broadcastStreaming: boolean | null;
  usbSpeaker: boolean | null;
  usbMicrophone: boolean | null;
  remembered: number | null;
  peer: DonglePeer | null;
  tunnel: boolean;
  headsetRoute: string | null;
  controlTarget: ControlTarget | null;
  localMicMute: boolean | null;
}

export interface DongleSummary {
  deviceId: string;
  product: string;
  firmware: { kind: 'unknown' } | { kind: 'version'; major: number; minor: number };
  control: boolean;
  tunnel: boolean;
  live: DongleLive | null;
}

export type FirmwareDecision = 'update' | 'up_to_date' | 'not_updatable';

/** The answer of a dongle firmware check; an absent and a null reason mean the same. */
export interface FirmwareCheck {
  current: string;
  latest: string | null;
  decision: FirmwareDecision | string;
  reason?: string | null;
  source: string | null;
}

export type DonglePhase = 'preparing' | 'connecting' | 'transferring' | 'validating' | 'rebooting' | 'committing';

export type DongleUpdate =
  | { stage: 'idle' }
  | { stage: 'checking' }
  | { stage: 'checked'; check: FirmwareCheck }
  | { stage: 'running'; phase: DonglePhase | string; pct: number; target: string | null }
  | { stage: 'done'; version: string | null }
  | { stage: 'failed'; reason: string }
  | { stage: 'error'; error: ApiError };

export const DongleUpgradeEvents = Object.freeze({
  phase: 'dongle_upgrade://phase',
  progress: 'dongle_upgrade://progress',
  state: 'dongle_upgrade://state'
} as const);

/** Whole percent of an update's bytes: 0 for a zero total, never above 100. */
export function progressPct(sent: number, total: number): number {
  if (!(total > 0) || !(sent > 0)) return 0;
  return Math.min(100, Math.floor((sent * 100) / total));
}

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
  /** The dongle the last update was started on. */
  #updating: string | null = null;
  /**
   * Attach, detach and live events that came while the first list was asked for. The answer may
   * have been taken before them: they are applied again over it, in their order (each is
   * idempotent), so a dongle plugged in meanwhile is not lost to an older answer.
   */
  #early: Array<() => void> | null = null;

  #event(apply: () => void): void {
    apply();
    this.#early?.push(apply);
  }

  /** Subscribes to the six dongle events and takes the list; runs once. Failures leave the list empty. */
  async start(): Promise<void> {
    if (this.#started) return;
    this.#started = true;
    await Promise.all([
      on<DongleSummary>(EventNames.dongleAttached, (s) => this.#event(() => this.#attached(s))).catch(() => {}),
      on<{ deviceId: string }>(EventNames.dongleDetached, (e) => this.#event(() => this.#detached(e))).catch(() => {}),
      on<DongleLive>(EventNames.dongleLive, (l) => this.#event(() => this.#live(l))).catch(() => {}),
      on<{ phase: string }>(DongleUpgradeEvents.phase, (e) => this.#phase(e)).catch(() => {}),
      on<{ sent: number; total: number }>(DongleUpgradeEvents.progress, (e) => this.#progress(e)).catch(() => {}),
      on<{ state: string; reason?: string | null }>(DongleUpgradeEvents.state, (e) => this.#state(e)).catch(() => {})
    ]);
    this.#early = [];
    try {
      const answer = await call<DongleSummary[]>('list_dongles');
      if (Array.isArray(answer)) {
        this.list.set(answer.filter(isSummary));
        for (const apply of this.#early) apply();
      }
    } catch {
      // no dongle service: nothing is attached as far as the page knows
    } finally {
      this.#early = null;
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

  /** Asks the dongle to keep the microphone mute to itself; the answer is the setting in force. */
  async setLocalMicMute(enabled: boolean): Promise<void> {
    const dongle = get(this.current);
    if (!dongle || get(this.micMuteBusy)) return;
    this.micMuteBusy.set(true);
    try {
      const answer = await call<boolean>('dongle_set_local_mic_mute', { device_id: dongle.deviceId, enabled });
      if (typeof answer === 'boolean') {
        this.list.update((list) =>
          list.map((d) =>
            d.deviceId === dongle.deviceId && d.live ? { ...d, live: { ...d.live, localMicMute: answer } } : d
          )
        );
      }
    } catch (e) {
      toasts.error(toApiError(e));
    } finally {
      this.micMuteBusy.set(false);
    }
  }

  /** Asks whether the current dongle has a firmware update. */
  async checkFirmware(): Promise<void> {
    const dongle = get(this.current);
    const stage = get(this.update).stage;
    if (!dongle || stage === 'running' || stage === 'checking') return;
    this.update.set({ stage: 'checking' });
    try {
      const check = await call<FirmwareCheck>('dongle_check_firmware', { device_id: dongle.deviceId });
      this.update.set({ stage: 'checked', check });
    } catch (e) {
      this.update.set({ stage: 'error', error: toApiError(e) });
    }
  }

  /** Starts the update the last check offered; a headset session through this dongle ends first. */
  async startUpgrade(): Promise<void> {
    const dongle = get(this.current);
    const update = get(this.update);
    if (!dongle || update.stage !== 'checked' || update.check.decision !== 'update') return;
    this.update.set({ stage: 'running', phase: 'preparing', pct: 0, target: update.check.latest ?? null });
    this.#updating = dongle.deviceId;
    // The core refuses while the tunnel carries a session, so close it quietly first.
    if (get(snapshot)?.deviceId === `dongle:${dongle.deviceId}`) await session.disconnect({ expected: true });
    try {
      await call('dongle_start_upgrade', { device_id: dongle.deviceId });
    } catch (e) {
      this.update.set({ stage: 'error', error: toApiError(e) });
    }
  }

  /** Asks the running update to stop; its "failed" state event reports the outcome. */
  async abortUpgrade(): Promise<void> {
    try {
      await call('dongle_abort_upgrade');
    } catch {
      // nothing runs any more: the state event has ended it already
    }
  }

  /** Back to "idle", unless an update runs. */
  resetUpdate(): void {
    if (get(this.update).stage !== 'running') this.update.set({ stage: 'idle' });
  }

  #phase(event: { phase: string }): void {
    const update = get(this.update);
    if (update.stage === 'running' && typeof event?.phase === 'string') {
      this.update.set({ ...update, phase: event.phase });
    }
  }

  #progress(event: { sent: number; total: number }): void {
    const update = get(this.update);
    if (update.stage === 'running') this.update.set({ ...update, pct: progressPct(event?.sent, event?.total) });
  }

  #state(event: { state: string; reason?: string | null }): void {
    const update = get(this.update);
    if (event?.state === 'completed') {
      this.#updating = null;
      this.update.set({ stage: 'done', version: update.stage === 'running' ? update.target : null });
    } else if (event?.state === 'failed') {
      const reason = typeof event.reason === 'string' && event.reason !== '' ? event.reason : 'internal_error';
      this.update.set({ stage: 'failed', reason });
      if (this.#updating !== null && !this.#updatingAttached()) this.#toldFailure(reason);
    }
  }

  #updatingAttached(): boolean {
    return get(this.list).some((d) => d.deviceId === this.#updating);
  }

  // With its dongle gone the update page closes with the section, so the failure is told here.
  #toldFailure(reason: string): void {
    this.#updating = null;
    toasts.error(
      { code: reason, detail: null },
      reason === 'user_aborted' ? 'dongle.updateCancelled' : 'dongle.updateFailedBody'
    );
  }

  #attached(summary: DongleSummary): void {
    if (!isSummary(summary)) return;
    this.list.update((list) => {
      const i = list.findIndex((d) => d.deviceId === summary.deviceId);
      if (i < 0) {
        // In device-id order, as list_dongles answers, so a reload shows the same first dongle.
        const at = list.findIndex((d) => d.deviceId > summary.deviceId);
        return at < 0 ? [...list, summary] : [...list.slice(0, at), summary, ...list.slice(at)];
      }
      const old = list[i];
      const next = !summary.live && summary.control ? { ...summary, live: old.live } : summary;
      return list.map((d, j) => (j === i ? next : d));
    });
  }

  #detached(event: { deviceId: string }): void {
    const list = get(this.list).filter((d) => d.deviceId !== event?.deviceId);
    this.list.set(list);
    const update = get(this.update);
    if (update.stage === 'failed' && this.#updating !== null && !this.#updatingAttached())
      this.#toldFailure(update.reason);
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
