// The two write helpers of the headset controls: OptimisticValue shows what the user just set
// until the headset confirms it, SendThrottle limits how often a dragged slider writes.
import { call } from '$lib/bridge/core';
import { toApiError, type ApiError } from '$lib/bridge/errors';
import { toasts } from '$lib/bridge/toasts';

/** Shows a non-null error as an error toast and answers it. */
export function toastError(error: ApiError | null): ApiError | null {
  if (error) toasts.error(error);
  return error;
}

/** Awaits one command; null on success, else the toasted failure. */
export async function callOrToast(cmd: string, args?: Record<string, unknown>): Promise<ApiError | null> {
  try {
    await call(cmd, args);
    return null;
  } catch (e) {
    return toastError(toApiError(e));
  }
}

export const HOLD_MS = 1500;

interface Pending<T> {
  value: T;
  seq: number;
  acked: boolean;
}

export class OptimisticValue<T> {
  #pending = $state<Pending<T> | null>(null);
  #seq = 0;
  readonly #read: () => T;
  readonly #equal: (a: T, b: T) => boolean;
  readonly #hold: number;

  constructor(read: () => T, equal: (a: T, b: T) => boolean = (a, b) => a === b, hold = HOLD_MS) {
    this.#read = read;
    this.#equal = equal;
    this.#hold = hold;
  }

  get value(): T {
    return this.#pending ? this.#pending.value : this.#read();
  }

  get pending(): boolean {
    return this.#pending !== null;
  }

  async write(value: T, send: () => Promise<unknown>): Promise<ApiError | null> {
    const seq = ++this.#seq;
    this.#pending = { value, seq, acked: false };
    try {
      await send();
    } catch (e) {
      if (this.#pending?.seq === seq) this.#pending = null;
      return toApiError(e);
    }
    if (this.#pending?.seq === seq) {
      if (this.#equal(this.#read(), value)) {
        this.#pending = null;
      } else {
        this.#pending = { value, seq, acked: true };
        setTimeout(() => {
          if (this.#pending?.seq === seq) this.#pending = null;
        }, this.#hold);
      }
    }
    return null;
  }

  /** The headset reported the setting's slice. */
  echo(): void {
    const p = this.#pending;
    if (p && (p.acked || this.#equal(this.#read(), p.value))) this.#pending = null;
  }

  reset(): void {
    this.#seq++;
    this.#pending = null;
  }
}

export interface TimerFns {
  start(fn: () => void, ms: number): unknown;
  stop(timer: unknown): void;
}

const PAGE_TIMERS: TimerFns = {
  start: (fn, ms) => setTimeout(fn, ms),
  stop: (timer) => clearTimeout(timer as ReturnType<typeof setTimeout>)
};

interface ThrottleKey<V> {
  timer: unknown | null;
  pending: { value: V } | null;
  sent: V | undefined;
}

export class SendThrottle<K, V> {
  // eslint-disable-next-line svelte/prefer-svelte-reactivity -- timer bookkeeping, never shown
  readonly #keys = new Map<K, ThrottleKey<V>>();
  readonly #send: (key: K, value: V) => void;
  readonly #interval: number;
  readonly #timers: TimerFns;

  constructor(send: (key: K, value: V) => void, interval = 100, timers: TimerFns = PAGE_TIMERS) {
    this.#send = send;
    this.#interval = interval;
    this.#timers = timers;
  }

  push(key: K, value: V): void {
    let k = this.#keys.get(key);
    if (!k) {
      k = { timer: null, pending: null, sent: undefined };
      this.#keys.set(key, k);
    }
    if (k.timer !== null) {
      k.pending = { value };
      return;
    }
    this.#emit(key, k, value);
  }

  cancel(key: K): void {
    const k = this.#keys.get(key);
    if (!k) return;
    if (k.timer !== null) this.#timers.stop(k.timer);
    k.timer = null;
    k.pending = null;
  }

  cancelAll(): void {
    for (const key of this.#keys.keys()) this.cancel(key);
  }

  #emit(key: K, k: ThrottleKey<V>, value: V): void {
    k.sent = value;
    this.#send(key, value);
    k.timer = this.#timers.start(() => {
      k.timer = null;
      if (k.pending) {
        const next = k.pending.value;
        k.pending = null;
        this.#emit(key, k, next);
      }
    }, this.#interval);
  }
}
