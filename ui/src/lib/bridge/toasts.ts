// ToastQueue: the page's short notices. A repeated toast never stacks: it keeps its place and
// lives its full lifetime again from the last push.
import { writable, type Readable } from 'svelte/store';
import type { ApiError } from './errors';
import type { Params } from '$lib/i18n/lookup';

export type ToastKind = 'info' | 'success' | 'error';

export interface Toast {
  id: number;
  kind: ToastKind;
  key: string;
  params?: Params;
  error?: ApiError;
}

export const DEFAULT_LIFETIME_MS = 5000;

export class ToastQueue {
  readonly #items = writable<Toast[]>([]);
  #current: Toast[] = [];
  #nextId = 1;
  readonly #timers = new Map<number, ReturnType<typeof setTimeout>>();

  get items(): Readable<Toast[]> {
    return this.#items;
  }

  push(toast: Omit<Toast, 'id'>, lifetime = DEFAULT_LIFETIME_MS): number {
    const twin = this.#current.find(
      (t) => t.kind === toast.kind && t.key === toast.key && t.error?.code === toast.error?.code
    );
    let id: number;
    if (twin) {
      id = twin.id;
    } else {
      id = this.#nextId++;
      this.#set([...this.#current, { ...toast, id }]);
    }
    this.#cancelTimer(id);
    if (lifetime > 0)
      this.#timers.set(
        id,
        setTimeout(() => this.dismiss(id), lifetime)
      );
    return id;
  }

  info(key: string, params?: Params, lifetime?: number): number {
    return this.push({ kind: 'info', key, params }, lifetime);
  }

  success(key: string, params?: Params, lifetime?: number): number {
    return this.push({ kind: 'success', key, params }, lifetime);
  }

  error(error: ApiError, key = `err.${error.code}`, lifetime?: number): number {
    return this.push({ kind: 'error', key, error }, lifetime);
  }

  dismiss(id: number): void {
    this.#cancelTimer(id);
    if (this.#current.some((t) => t.id === id)) this.#set(this.#current.filter((t) => t.id !== id));
  }

  clear(): void {
    for (const timer of this.#timers.values()) clearTimeout(timer);
    this.#timers.clear();
    this.#set([]);
  }

  #cancelTimer(id: number): void {
    const timer = this.#timers.get(id);
    if (timer !== undefined) clearTimeout(timer);
    this.#timers.delete(id);
  }

  #set(items: Toast[]): void {
    this.#current = items;
    this.#items.set(items);
  }
}

export const toasts = new ToastQueue();

/** The text a toast shows: error toasts with an untranslated key fall back to the generic text. */
export function toastText(toast: Toast, translate: (key: string, params?: Params) => string): string {
  const text = translate(toast.key, toast.params);
  if (toast.kind === 'error' && text === toast.key) return translate('err.generic');
  return text;
}
