// UserPresetStore: the user's own EQ presets, kept by the native side. Changes are saved one
// after another, each on top of the last list the core accepted, and only once the stored list
// has been read: a save never replaces presets that the page failed to load.
import { call } from '$lib/bridge/core';
import { toApiError, type ApiError } from '$lib/bridge/errors';
import { gainRange } from '$lib/headset/model';
import { view } from '$lib/headset/gate.svelte';
import { controls } from '$lib/headset/controls.svelte';
import { toastError } from '$lib/headset/write.svelte';
import { session } from '$lib/stores/session';
import { gainsEqual } from './curves';

export interface UserPreset {
  id: string;
  name: string;
  gains: number[];
  createdAt: number;
  model: string;
}

export const NAME_MAX = 30;

export const presetModel = (p: UserPreset): string => p.model || 'HQZ70.3';

export function findMatchingPreset(
  presets: readonly UserPreset[],
  model: string,
  gains: readonly number[]
): UserPreset | null {
  if (gains.length === 0) return null;
  return presets.find((p) => presetModel(p) === model && gainsEqual(p.gains, gains)) ?? null;
}

export type NameCheck = { ok: true; name: string } | { ok: false; reason: 'empty' | 'long' | 'taken' };

export function checkPresetName(
  presets: readonly UserPreset[],
  model: string,
  text: string,
  excludedId: string | null = null
): NameCheck {
  const name = text.trim();
  if (name === '') return { ok: false, reason: 'empty' };
  if ([...name].length > NAME_MAX) return { ok: false, reason: 'long' };
  const lower = name.toLowerCase();
  const taken = presets.some((p) => presetModel(p) === model && p.id !== excludedId && p.name.toLowerCase() === lower);
  return taken ? { ok: false, reason: 'taken' } : { ok: true, name };
}

export function newPresetId(): string {
  const c = globalThis.crypto;
  if (c && typeof c.randomUUID === 'function') return c.randomUUID();
  let tail = '';
  for (let i = 0; i < 8; i++) tail += Math.floor(Math.random() * 36).toString(36);
  return `${Date.now().toString(36)}-${tail}`;
}

const UNREAD: ApiError = { code: 'presets_save_failed', detail: 'the stored presets could not be read' };

export class UserPresetStore {
  items = $state.raw<UserPreset[]>([]);
  loaded = $state(false);
  activeId = $state<string | null>(null);
  edited = $state(false);
  #first: Promise<void> | null = null;
  #read = false;
  /** The list the core holds as far as the page knows; saves build on it. */
  #committed: UserPreset[] = [];
  #queue: Promise<unknown> = Promise.resolve();

  constructor() {
    session.onUpdate((u) => {
      if (u.type === 'eq') this.track();
    });
    session.onEnded(() => {
      this.activeId = null;
      this.edited = false;
    });
  }

  get active(): UserPreset | null {
    return this.items.find((p) => p.id === this.activeId) ?? null;
  }

  async #fetch(): Promise<boolean> {
    try {
      const answer = await call<UserPreset[]>('eq_presets_get');
      const list = Array.isArray(answer) ? answer : [];
      this.#read = true;
      this.#committed = list;
      this.items = list;
      return true;
    } catch {
      return false;
    }
  }

  /** Fetches the list once; a failure counts as loaded with no presets, silently. */
  load(): Promise<void> {
    this.#first ??= this.#fetch().then((ok) => {
      this.loaded = true;
      if (ok) this.track();
    });
    return this.#first;
  }

  track(): void {
    const model = view.model;
    const gains = controls.eq.deviceGains;
    if (!model || gains.length === 0) return;
    const match = findMatchingPreset(this.items, model, gains);
    if (match) {
      this.activeId = match.id;
      this.edited = false;
      return;
    }
    if (this.activeId === null) return;
    const active = this.active;
    if (!active || presetModel(active) !== model) this.activeId = null;
    else this.edited = true;
  }

  async apply(preset: UserPreset): Promise<ApiError | null> {
    this.activeId = preset.id;
    this.edited = false;
    const r = gainRange(view.model);
    const error = await controls.eq.applyGains(preset.gains.map((g) => Math.min(r.max, Math.max(r.min, g))));
    if (error) return error;
    return controls.eq.customEnabled ? null : controls.eq.setCustomEnabled(true);
  }

  forModel(model: string | null): UserPreset[] {
    if (!model) return [];
    return this.items.filter((p) => presetModel(p) === model).sort((a, b) => a.createdAt - b.createdAt);
  }

  checkName(model: string, text: string, excludedId: string | null = null): NameCheck {
    return checkPresetName(this.items, model, text, excludedId);
  }

  async add(model: string, name: string, gains: readonly number[]): Promise<UserPreset | null> {
    const check = this.checkName(model, name);
    if (!check.ok) return null;
    const preset: UserPreset = { id: newPresetId(), name: check.name, gains: [...gains], createdAt: Date.now(), model };
    const error = await this.#save((list) => [...list, preset]);
    if (error) return null;
    this.activeId = preset.id;
    this.edited = false;
    return preset;
  }

  async update(id: string, gains: readonly number[]): Promise<ApiError | null> {
    const error = await this.#save((list) => list.map((p) => (p.id === id ? { ...p, gains: [...gains] } : p)));
    if (!error && this.activeId === id) this.edited = false;
    return error;
  }

  rename(id: string, name: string): Promise<ApiError | null> {
    const trimmed = name.trim();
    return this.#save((list) => list.map((p) => (p.id === id ? { ...p, name: trimmed } : p)));
  }

  async remove(id: string): Promise<ApiError | null> {
    const error = await this.#save((list) => list.filter((p) => p.id !== id));
    if (!error && this.activeId === id) {
      this.activeId = null;
      this.edited = false;
    }
    return error;
  }

  /** Queues one change; it runs on the last accepted list once the stored list is known. */
  #save(change: (list: UserPreset[]) => UserPreset[]): Promise<ApiError | null> {
    const run = this.#queue.then(async (): Promise<ApiError | null> => {
      if (!this.#read && !(await this.#fetch())) {
        return toastError(UNREAD);
      }
      const before = this.#committed;
      const next = change(before);
      this.items = next;
      try {
        await call('eq_presets_set', { presets: next });
        this.#committed = next;
        return null;
      } catch (e) {
        this.items = before;
        return toastError(toApiError(e));
      }
    });
    this.#queue = run;
    return run;
  }
}

export const presets = new UserPresetStore();
