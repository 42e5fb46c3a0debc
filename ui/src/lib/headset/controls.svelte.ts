// HeadsetControls: one controller per headset setting over the session, the hold of live
// polling and the two resets. Writes go through the headset feature commands only.
import { call } from '$lib/bridge/core';
import { toApiError, type ApiError } from '$lib/bridge/errors';
import { readStored, writeStored } from '$lib/stores/storage';
import { session } from '$lib/stores/session';
import { EqController } from '$lib/eq/controller.svelte';
import { FeatureId, featureAvailable, view } from './gate.svelte';
import { transparencySupported, type Loose } from './model';
import { OptimisticValue, SendThrottle, callOrToast, toastError } from './write.svelte';
import {
  PROMPT_DEFAULT_DB,
  broadcastCodeOk,
  broadcastIdText,
  clampStep,
  neutralStep,
  promptDbAt,
  promptPositionOf,
  promptPositions,
  transparencyGain,
  utf8Bytes,
  type LeakthroughConfig,
  type PromptRange
} from './labels';

export type AncMode = 'anc' | 'transparency' | 'off';

export class AncController {
  readonly #mode = new OptimisticValue<AncMode | null>(() => view.state?.anc?.active ?? null);
  readonly #step = new OptimisticValue<number | null>(() => view.state?.anc?.leakthroughStep ?? null);
  #dragged = $state<number | null>(null);
  readonly #throttle = new SendThrottle<'step', number>((_, step) => {
    call('anc_set_transparency_step', { step }).catch((e) => toastError(toApiError(e)));
  }, 100);

  get available(): boolean {
    return featureAvailable(FeatureId.AUDIO_CURATION);
  }
  get transparencySupported(): boolean {
    return transparencySupported(view.model);
  }
  get mode(): AncMode | null {
    return this.#mode.value;
  }
  get config(): LeakthroughConfig | null {
    return view.state?.anc?.leakthroughConfig ?? null;
  }
  get step(): number | null {
    return this.#dragged ?? this.#step.value;
  }
  get stepDb(): number | null {
    const c = this.config;
    const s = this.step;
    return c && s !== null ? transparencyGain(s, c) : null;
  }
  get dragging(): boolean {
    return this.#dragged !== null;
  }
  get neutralStep(): number {
    const c = this.config;
    return c ? neutralStep(c) : 1;
  }

  async setMode(mode: AncMode): Promise<ApiError | null> {
    return toastError(await this.#mode.write(mode, () => call('anc_set_mode', { mode })));
  }

  dragStep(x: number): void {
    const n = clampStep(x, this.config);
    if (n === this.#dragged) return;
    this.#dragged = n;
    this.#throttle.push('step', n);
  }

  async releaseStep(x: number): Promise<ApiError | null> {
    const n = clampStep(x, this.config);
    this.#throttle.cancel('step');
    this.#dragged = null;
    return toastError(await this.#step.write(n, () => call('anc_set_transparency_step', { step: n })));
  }

  echo(): void {
    this.#mode.echo();
    this.#step.echo();
  }

  reset(): void {
    this.#throttle.cancelAll();
    this.#dragged = null;
    this.#mode.reset();
    this.#step.reset();
  }
}

export class MultipointController {
  readonly #value = new OptimisticValue<boolean | null>(() => view.state?.multipoint ?? null);
  get available(): boolean {
    return featureAvailable(FeatureId.HANDSET_SERVICE);
  }
  get enabled(): boolean | null {
    return this.#value.value;
  }
  async set(enabled: boolean): Promise<ApiError | null> {
    return toastError(await this.#value.write(enabled, () => call('multipoint_set', { enabled })));
  }
  echo(): void {
    this.#value.echo();
  }
  reset(): void {
    this.#value.reset();
  }
}

export class PromptVolumeController {
  readonly #value = new OptimisticValue<number | null>(() => view.state?.promptVolume?.currentDb ?? null);
  #dragged = $state<number | null>(null);

  get available(): boolean {
    return featureAvailable(FeatureId.TOVRA) && !!view.state?.promptVolume;
  }
  get range(): PromptRange | null {
    return view.state?.promptVolume ?? null;
  }
  get positions(): number {
    const r = this.range;
    return r ? promptPositions(r) : 0;
  }
  get db(): number | null {
    return this.#dragged ?? this.#value.value;
  }
  get position(): number | null {
    const r = this.range;
    const db = this.db;
    return r && db !== null ? promptPositionOf(r, db) : null;
  }
  get defaultPosition(): number | null {
    const r = this.range;
    return r ? promptPositionOf(r, PROMPT_DEFAULT_DB) : null;
  }
  get dragging(): boolean {
    return this.#dragged !== null;
  }

  dragPosition(position: number): void {
    const r = this.range;
    if (r) this.#dragged = promptDbAt(r, position);
  }

  async releasePosition(position: number, preview = true): Promise<ApiError | null> {
    this.#dragged = null;
    const r = this.range;
    if (!r) return null;
    const db = promptDbAt(r, position);
    return toastError(await this.#value.write(db, () => call('prompt_volume_set', { volume_db: db, preview })));
  }

  echo(): void {
    this.#value.echo();
  }
  reset(): void {
    this.#dragged = null;
    this.#value.reset();
  }
}

export const NAMES_KEY = 'tovra.auracastNames';
const NAMES_KEPT = 200;

export interface AuracastSource {
  broadcastId: number;
  advSid: number;
  rssi: number;
  addressType: number;
  address: number[];
  name: string;
}

function readNames(): Map<number, string> {
  try {
    const parsed = JSON.parse(readStored(NAMES_KEY) ?? '[]');
    if (!Array.isArray(parsed)) return new Map();
    return new Map(
      parsed.filter(
        (pair): pair is [number, string] =>
          Array.isArray(pair) && typeof pair[0] === 'number' && typeof pair[1] === 'string'
      )
    );
  } catch {
    return new Map();
  }
}

const CODE_ERROR: ApiError = { code: 'invalid_argument', detail: 'broadcast code' };

export class AuracastController {
  #names = $state.raw<Map<number, string>>(readNames());
  #joining = $state.raw<AuracastSource | null>(null);

  get available(): boolean {
    return featureAvailable(FeatureId.TOVRA, 2);
  }
  get slice(): Loose {
    return view.state?.auracast ?? null;
  }
  get supported(): boolean | null {
    return this.slice?.supported ?? null;
  }
  get scanning(): boolean {
    return this.slice?.scanning === true;
  }
  get sources(): AuracastSource[] {
    return Array.isArray(this.slice?.sources) ? this.slice.sources : [];
  }
  get status(): { state: string; broadcastId: number; name: string } | null {
    return this.slice?.status ?? null;
  }
  get error(): string | null {
    return this.slice?.error ?? null;
  }
  get joined(): boolean {
    const s = this.status;
    return !!s && s.state !== 'idle';
  }

  nameFor(id: number): string {
    const known = this.#names.get(id);
    if (known !== undefined) return known;
    if (this.#joining && this.#joining.broadcastId === id && this.#joining.name) return this.#joining.name;
    return broadcastIdText(id);
  }

  /** Remembers the names the headset reports, keeping the last 200 in storage. */
  learn(): void {
    const slice = this.slice;
    if (!slice) return;
    const pairs: [number, string][] = [];
    for (const s of Array.isArray(slice.sources) ? slice.sources : []) {
      if (s?.name) pairs.push([s.broadcastId, s.name]);
    }
    if (slice.status?.name) pairs.push([slice.status.broadcastId, slice.status.name]);
    if (slice.info?.hasSaved === true && slice.info.savedName)
      pairs.push([slice.info.savedBroadcastId, slice.info.savedName]);
    const fresh = pairs.filter(([id, name]) => this.#names.get(id) !== name);
    if (fresh.length === 0) return;
    // eslint-disable-next-line svelte/prefer-svelte-reactivity -- a new map per change: the raw field sees swaps only
    const next = new Map([...this.#names, ...fresh]);
    this.#names = next;
    writeStored(NAMES_KEY, JSON.stringify([...next].slice(-NAMES_KEPT)));
  }

  async join(source: AuracastSource, code: string | null = null): Promise<ApiError | null> {
    if (code !== null && code !== '' && !broadcastCodeOk(code)) return toastError(CODE_ERROR);
    this.#joining = source;
    return callOrToast('auracast_join', { source, code: code === '' ? null : code });
  }

  async setCode(code: string): Promise<ApiError | null> {
    if (!broadcastCodeOk(code)) return toastError(CODE_ERROR);
    return callOrToast('auracast_set_code', { code });
  }

  async leave(): Promise<ApiError | null> {
    this.#joining = null;
    return callOrToast('auracast_leave');
  }

  async leaveIfJoined(): Promise<ApiError | null> {
    return this.joined ? this.leave() : null;
  }

  scanStart(): Promise<ApiError | null> {
    return callOrToast('auracast_scan_start');
  }

  scanStop(): Promise<ApiError | null> {
    return callOrToast('auracast_scan_stop');
  }
}

export type NameCheck = { ok: true; prefix: string } | { ok: false; bytes: number; max: number };
export type PrefixResult = { ok: true } | { ok: false; error: ApiError | null; check?: NameCheck };

export class NameController {
  resultWaitMs = 6000;

  get available(): boolean {
    return featureAvailable(FeatureId.TOVRA, 3) && !!view.state?.name;
  }
  get name(): { maxPrefixBytes: number; model: string; prefix: string } | null {
    return view.state?.name ?? null;
  }
  get maxBytes(): number {
    return this.name?.maxPrefixBytes ?? 0;
  }

  check(text: string): NameCheck {
    const prefix = text.trim();
    const bytes = utf8Bytes(prefix);
    return bytes <= this.maxBytes ? { ok: true, prefix } : { ok: false, bytes, max: this.maxBytes };
  }

  async setPrefix(text: string): Promise<PrefixResult> {
    const check = this.check(text);
    if (!check.ok) return { ok: false, error: null, check };
    let stop: () => void = () => {};
    // Listen before sending: the result may arrive before the command's answer.
    const result = new Promise<boolean | null>((resolve) => {
      const timer = setTimeout(() => resolve(null), this.resultWaitMs);
      const remove = session.onUpdate((u) => {
        if (u.type === 'nameChangeResult') resolve(u.data?.success === true);
      });
      stop = () => {
        clearTimeout(timer);
        remove();
      };
    });
    try {
      try {
        await call('device_name_set_prefix', { prefix: check.prefix });
      } catch (e) {
        return { ok: false, error: toastError(toApiError(e)) };
      }
      const outcome = await result;
      if (outcome === true) return { ok: true };
      if (outcome === false) return { ok: false, error: toastError({ code: 'name_change_failed', detail: null }) };
      return { ok: false, error: toastError({ code: 'timeout', detail: null }) };
    } finally {
      stop();
    }
  }
}

class HeadsetControls {
  readonly anc = new AncController();
  readonly eq = new EqController();
  readonly multipoint = new MultipointController();
  readonly promptVolume = new PromptVolumeController();
  readonly auracast = new AuracastController();
  readonly name = new NameController();
  #holds = 0;

  constructor() {
    session.onUpdate((u) => {
      if (u.type === 'auracast') this.auracast.learn();
      if (u.type === 'anc') this.anc.echo();
      if (u.type === 'eq') this.eq.echo();
      if (u.type === 'multipoint') this.multipoint.echo();
      if (u.type === 'promptVolume') this.promptVolume.echo();
    });
    session.onEnded(() => {
      this.anc.reset();
      this.eq.reset();
      this.multipoint.reset();
      this.promptVolume.reset();
    });
  }

  async setLivePolling(enabled: boolean): Promise<ApiError | null> {
    if (!enabled && !session.active) return null;
    try {
      await call('set_live_polling', { enabled });
    } catch (e) {
      const error = toApiError(e);
      return enabled ? toastError(error) : error;
    }
    session.setLivePollingFlag(enabled);
    return null;
  }

  /** Keeps live polling on until the answered release is called (once). */
  holdLivePolling(): () => void {
    if (this.#holds++ === 0) void this.setLivePolling(true);
    let released = false;
    return () => {
      if (released) return;
      released = true;
      if (--this.#holds === 0) void this.setLivePolling(false);
    };
  }

  resetPairings(): Promise<ApiError | null> {
    return this.#reset('device_reset_pairings');
  }

  factoryReset(): Promise<ApiError | null> {
    return this.#reset('device_factory_reset');
  }

  async #reset(cmd: string): Promise<ApiError | null> {
    const withdraw = session.expectDisconnect();
    const error = await callOrToast(cmd);
    if (error) withdraw();
    return error;
  }
}

export const controls = new HeadsetControls();
export type { HeadsetControls };
