// SessionStore: the one current headset session as the page sees it, kept current from the
// session events and from the connect, disconnect and snapshot commands.
import { derived, get, writable } from 'svelte/store';
import { call, on, EventNames, type Unlisten } from '$lib/bridge/core';
import { toApiError, type ApiError } from '$lib/bridge/errors';
import {
  applyDeviceUpdate,
  deviceInfo as summary,
  isEnded,
  type DeviceSnapshot,
  type DeviceUpdate
} from '$lib/headset/model';

export type SessionState = 'connecting' | 'handshaking' | 'ready' | 'leased' | 'reconnecting' | 'lost' | 'closed';

export interface SessionStatus {
  sessionId?: number;
  deviceId?: string;
  state: SessionState | string;
  reason?: string;
  expected?: boolean;
}

export interface SessionNotice {
  reason: 'device_disconnected';
  detail: string;
  deviceName: string | null;
}

export interface SwitchTarget {
  id: string;
  name: string;
}

export const status = writable<SessionStatus | null>(null);
export const snapshot = writable<DeviceSnapshot | null>(null);
export const connecting = writable(false);
export const connectError = writable<ApiError | null>(null);
export const notice = writable<SessionNotice | null>(null);
export const switchingTo = writable<SwitchTarget | null>(null);

export const deviceInfo = derived(snapshot, (s) => (s ? summary(s) : null));
export const ready = derived(status, (s) => s?.state === 'ready');
export const active = derived(status, (s) => s !== null && !isEnded(s));
export const hasHeadset = derived([snapshot, switchingTo], ([s, w]) => s !== null || w !== null);

type Listener<T> = (value: T) => void;

class SessionStore {
  #expecting = false;
  #connectingId: string | null = null;
  #generation = 0;
  #upgradeGuard: () => boolean = () => false;
  #subscription: Promise<Unlisten> | null = null;
  readonly #unexpected = new Set<Listener<SessionNotice>>();
  readonly #ended = new Set<Listener<boolean>>();
  readonly #updates = new Set<Listener<DeviceUpdate>>();

  get active(): boolean {
    return get(active);
  }

  get ready(): boolean {
    return get(ready);
  }

  /** Subscribes once to the three session events; a failed subscription is tried again later. */
  listen(): Promise<Unlisten> {
    if (!this.#subscription) {
      const attempt = Promise.all([
        on<SessionStatus>(EventNames.sessionStatus, (e) => this.#onStatus(e)),
        on<DeviceSnapshot>(EventNames.deviceSnapshot, (e) => this.#onSnapshot(e)),
        on<DeviceUpdate>(EventNames.deviceUpdate, (e) => this.#onUpdate(e))
      ]).then((stops) => async () => {
        if (this.#subscription === attempt) this.#subscription = null;
        await Promise.all(stops.map((stop) => stop()));
      });
      this.#subscription = attempt;
      attempt.catch(() => {
        if (this.#subscription === attempt) this.#subscription = null;
      });
    }
    return this.#subscription;
  }

  setUpgradeGuard(guard: () => boolean): void {
    this.#upgradeGuard = guard;
  }

  onUnexpectedDisconnect(listener: Listener<SessionNotice>): () => void {
    this.#unexpected.add(listener);
    return () => this.#unexpected.delete(listener);
  }

  onEnded(listener: Listener<boolean>): () => void {
    this.#ended.add(listener);
    return () => this.#ended.delete(listener);
  }

  onUpdate(listener: Listener<DeviceUpdate>): () => void {
    this.#updates.add(listener);
    return () => this.#updates.delete(listener);
  }

  clearNotice(): void {
    notice.set(null);
  }

  /** Answers true when this call connected the headset. */
  async connect(id: string, name: string): Promise<boolean> {
    const generation = ++this.#generation;
    connecting.set(true);
    connectError.set(null);
    notice.set(null);
    this.#expecting = false;
    this.#connectingId = id;
    status.set({ state: 'connecting' });
    snapshot.set(null);
    try {
      await this.listen();
      const answer = await call<DeviceSnapshot>('connect', { device_id: id, device_name: name });
      if (generation !== this.#generation) return false;
      const held = get(snapshot);
      if (!(held && held.deviceId === answer?.deviceId)) snapshot.set(answer);
      status.set({ state: 'ready' });
      return true;
    } catch (e) {
      if (generation !== this.#generation) return false;
      connectError.set(toApiError(e));
      status.set(null);
      snapshot.set(null);
      return false;
    } finally {
      if (generation === this.#generation) {
        connecting.set(false);
        this.#connectingId = null;
      }
    }
  }

  /** Switches the session to another headset; answers true when the switch connected. */
  async switchTo(id: string, name: string, onError?: (error: ApiError) => void): Promise<boolean> {
    if (get(switchingTo) || get(connecting) || this.#upgradeActive()) return false;
    if (get(snapshot)?.deviceId === id) return false;
    switchingTo.set({ id, name });
    try {
      const generation = this.#generation + 1;
      const ok = await this.connect(id, name);
      const error = get(connectError);
      if (!ok && generation === this.#generation && error) onError?.(error);
      return ok;
    } finally {
      switchingTo.set(null);
    }
  }

  async disconnect({ expected = true }: { expected?: boolean } = {}): Promise<void> {
    this.#generation++;
    connecting.set(false);
    this.#connectingId = null;
    this.#expecting = expected;
    try {
      await call('disconnect');
    } catch {
      // the session is gone either way
    }
    if (get(active)) this.#end({ state: 'closed' }, expected, 'closed');
    this.#expecting = false;
  }

  /** Marks the next loss as caused by the page; answers the withdrawal of the mark. */
  expectDisconnect(): () => void {
    this.#expecting = true;
    return () => {
      this.#expecting = false;
    };
  }

  async refreshSnapshot(): Promise<void> {
    if (!get(active) || get(connecting)) return;
    try {
      const answer = await call<DeviceSnapshot>('get_device_snapshot');
      if (answer && get(active) && !get(connecting)) snapshot.set(answer);
    } catch {
      // the events keep the snapshot current
    }
  }

  setLivePollingFlag(on: boolean): void {
    const s = get(snapshot);
    if (s && s.livePolling !== on) snapshot.set({ ...s, livePolling: on });
  }

  #upgradeActive(): boolean {
    return this.#upgradeGuard() || get(status)?.state === 'leased';
  }

  #onStatus(event: SessionStatus): void {
    if (!event || typeof event.state !== 'string') return;
    const isConnecting = get(connecting);
    const hasSession = get(active);
    if (isEnded(event)) {
      if (isConnecting || !hasSession) return;
      if (this.#expecting || (event.state === 'lost' && event.expected === true)) {
        this.#end(event, true, null);
      } else if (this.#upgradeActive()) {
        this.#end(event, false, null);
      } else {
        this.#end(event, false, event.state === 'lost' ? (event.reason ?? 'lost') : 'closed');
      }
      return;
    }
    if (isConnecting || !hasSession) return;
    status.set(event);
  }

  #onSnapshot(event: DeviceSnapshot): void {
    if (!event || typeof event.deviceId !== 'string') return;
    if (get(connecting)) {
      if (event.deviceId === this.#connectingId) snapshot.set(event);
      return;
    }
    const held = get(snapshot);
    if (get(active) && (!held || held.deviceId === event.deviceId)) snapshot.set(event);
  }

  #onUpdate(message: DeviceUpdate): void {
    const held = get(snapshot);
    if (!held || !get(active) || !message || typeof message.type !== 'string') return;
    snapshot.set(applyDeviceUpdate(held, message));
    for (const listener of [...this.#updates]) listener(message);
  }

  #end(record: SessionStatus, expected: boolean, reason: string | null): void {
    const name = get(snapshot)?.btName ?? null;
    status.set(record);
    snapshot.set(null);
    this.#expecting = false;
    if (!expected && reason !== null) {
      const n: SessionNotice = { reason: 'device_disconnected', detail: reason, deviceName: name };
      notice.set(n);
      for (const listener of [...this.#unexpected]) listener(n);
    }
    for (const listener of [...this.#ended]) listener(expected);
  }
}

export const session = new SessionStore();
export type { SessionStore };

export function clearNotice(): void {
  session.clearNotice();
}

/** Registers a callback for an unexpected end of the session; answers its removal. */
export function onUnexpectedEnd(callback: () => void): () => void {
  const remove = session.onUnexpectedDisconnect(() => callback());
  return () => {
    remove();
  };
}
