// The eq controller of the headset controls: the headset's EQ as the page shows it and every
// EQ write, optimistic per band, with band drags throttled per band index.
import { call } from '$lib/bridge/core';
import type { ApiError } from '$lib/bridge/errors';
import { gainRange } from '$lib/headset/model';
import { FeatureId, featureAvailable, view } from '$lib/headset/gate.svelte';
import { OptimisticValue, SendThrottle, toastError } from '$lib/headset/write.svelte';
import { CUSTOM_SET, DEFAULT_FREQS, gainEqual, quantiseGain, type GainRange } from './curves';

export interface ShownBand {
  index: number;
  freqHz: number;
  gainDb: number;
  dragging: boolean;
}

interface DeviceBand {
  index: number;
  freqHz: number;
  gainDb: number | null;
}

const bandGainEqual = (a: number | null, b: number | null) => a !== null && b !== null && gainEqual(a, b);

export class EqController {
  readonly #selected = new OptimisticValue<number | null>(() => view.state?.eq?.selected ?? null);
  // eslint-disable-next-line svelte/prefer-svelte-reactivity -- a cache filled while the page renders
  readonly #bandValues = new Map<number, OptimisticValue<number | null>>();
  #dragged = $state<Record<number, number>>({});
  readonly #throttle: SendThrottle<number, number>;

  constructor(interval = 100) {
    this.#throttle = new SendThrottle<number, number>((band, gain) => {
      call('eq_set_band_gain', { band, gain_db: gain }).catch((e) => toastError(e));
    }, interval);
  }

  get available(): boolean {
    return featureAvailable(FeatureId.MUSIC_PROCESSING);
  }

  get presets(): number[] {
    const p = view.state?.eq?.presets;
    return Array.isArray(p) ? p : [];
  }

  get selected(): number | null {
    return this.#selected.value;
  }

  get customEnabled(): boolean {
    return this.selected === CUSTOM_SET;
  }

  get range(): GainRange {
    return gainRange(view.model);
  }

  #deviceBands(): DeviceBand[] {
    const bands = view.state?.eq?.bands;
    if (!Array.isArray(bands)) return [];
    return [...bands]
      .sort((a, b) => a.index - b.index)
      .map((b) => ({ index: b.index, freqHz: b.freqHz, gainDb: typeof b.gainDb === 'number' ? b.gainDb : null }));
  }

  /** Whether the headset has reported its bands. */
  get hasBands(): boolean {
    return this.#deviceBands().length > 0;
  }

  get deviceGains(): number[] {
    return this.#deviceBands().map((b) => b.gainDb ?? 0);
  }

  /** Each band: the dragged gain, else the pending written one, else the headset's. */
  get bands(): ShownBand[] {
    const device = this.#deviceBands();
    if (device.length === 0)
      return DEFAULT_FREQS.map((freqHz, index) => ({ index, freqHz, gainDb: 0, dragging: false }));
    return device.map((b) => {
      const dragged = this.#dragged[b.index];
      return {
        index: b.index,
        freqHz: b.freqHz,
        gainDb: dragged ?? this.#band(b.index).value ?? 0,
        dragging: dragged !== undefined
      };
    });
  }

  #band(index: number): OptimisticValue<number | null> {
    let v = this.#bandValues.get(index);
    if (!v) {
      v = new OptimisticValue<number | null>(() => {
        const band = this.#deviceBands().find((b) => b.index === index);
        return band ? band.gainDb : null;
      }, bandGainEqual);
      this.#bandValues.set(index, v);
    }
    return v;
  }

  #drop(index: number): void {
    if (index in this.#dragged) {
      const rest = { ...this.#dragged };
      delete rest[index];
      this.#dragged = rest;
    }
  }

  async select(set: number): Promise<ApiError | null> {
    return toastError(await this.#selected.write(set, () => call('eq_select_set', { set })));
  }

  async setCustomEnabled(on: boolean): Promise<ApiError | null> {
    return toastError(
      await this.#selected.write(on ? CUSTOM_SET : 0, () => call('eq_set_custom_enabled', { enabled: on }))
    );
  }

  dragBand(index: number, db: number): void {
    const g = quantiseGain(db, this.range);
    if (this.#dragged[index] === g) return;
    this.#dragged = { ...this.#dragged, [index]: g };
    this.#throttle.push(index, g);
  }

  async releaseBand(index: number, db: number): Promise<ApiError | null> {
    const g = quantiseGain(db, this.range);
    this.#throttle.cancel(index);
    const write = this.#band(index).write(g, () => call('eq_set_band_gain', { band: index, gain_db: g }));
    this.#drop(index);
    return toastError(await write);
  }

  /** All bands in one `eq_set_gains`; the first failure is shown once. */
  async applyGains(gains: readonly number[]): Promise<ApiError | null> {
    const q = gains.map((g) => quantiseGain(g, this.range));
    let shared: Promise<unknown> | null = null;
    const send = () => (shared ??= call('eq_set_gains', { gains: q }));
    const writes = q.map((g, i) => {
      this.#throttle.cancel(i);
      this.#drop(i);
      return this.#band(i).write(g, send);
    });
    const results = await Promise.all(writes);
    return toastError(results.find((r) => r !== null) ?? null);
  }

  echo(): void {
    this.#selected.echo();
    for (const v of this.#bandValues.values()) v.echo();
  }

  reset(): void {
    this.#throttle.cancelAll();
    this.#dragged = {};
    for (const v of this.#bandValues.values()) v.reset();
    this.#bandValues.clear();
    this.#selected.reset();
  }
}
