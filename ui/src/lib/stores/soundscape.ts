// SoundscapeStore: the soundscape list, downloads, player state and marks as the page knows them.
// The screen, the tab bar, the new-soundscape announcement and the settings' storage row share it.
import { derived, get, writable, type Readable } from 'svelte/store';
import { call, on } from '$lib/bridge/core';
import { toApiError, type ApiError } from '$lib/bridge/errors';
import { toasts } from '$lib/bridge/toasts';
import { controls } from '$lib/headset/controls.svelte';
import { session } from './session';

export interface Track {
  id: string;
  title: string;
  bytes: number;
  downloaded: boolean;
  artwork: boolean;
}

export interface PlayerState {
  id: string | null;
  playing: boolean;
  positionMs: number;
  durationMs: number;
}

export interface Marks {
  seen: string[];
  announced: string[];
}

export interface DownloadEvent {
  id: string;
  received: number;
  total: number;
  done: boolean;
  error?: string;
}

export const SoundscapeEvents = Object.freeze({
  state: 'soundscape://state',
  catalog: 'soundscape://catalog',
  download: 'soundscape://download'
} as const);

/** Tracks whose pictures ship with the page; their artwork is never fetched. */
export const BUILT_IN_PICTURES: ReadonlySet<string> = new Set([
  'rain_and_thunder',
  'pre_jazz_fest',
  'kuolontahti_atmos',
  'rethymno',
  'one_drone_to_rule'
]);

/** The picture of a track (the thumbnail with `thumb`), or null for the note tile. */
export function pictureOf(id: string, art: Record<string, string>, thumb = false): string | null {
  if (BUILT_IN_PICTURES.has(id)) return `/assets/soundscapes/${id}${thumb ? '-thumb' : ''}.webp`;
  return Object.hasOwn(art, id) ? art[id] : null;
}

/** What the store needs from the rest of the page; tests hand in their own. */
export interface SoundscapeDeps {
  /** Leaves a joined Auracast broadcast, if any. */
  leaveIfJoined(): Promise<unknown>;
  /** Registers a handler for the end of the headset session. */
  onSessionEnded(handler: () => void): void;
  online(): boolean;
}

const DOWNLOAD_FAILED = 'sound_download_failed';
const IDLE: PlayerState = { id: null, playing: false, positionMs: 0, durationMs: 0 };

const ignore = () => {};

function playerState(value: unknown): PlayerState {
  if (value === null || typeof value !== 'object') return IDLE;
  const s = value as Partial<PlayerState>;
  const ms = (n: unknown) => (typeof n === 'number' && Number.isFinite(n) && n > 0 ? n : 0);
  return {
    id: typeof s.id === 'string' ? s.id : null,
    playing: s.playing === true,
    positionMs: ms(s.positionMs),
    durationMs: ms(s.durationMs)
  };
}

function merged(list: string[], ids: string[]): string[] {
  const out = [...list];
  for (const id of ids) if (!out.includes(id)) out.push(id);
  return out;
}

export class SoundscapeStore {
  readonly tracks = writable<Track[]>([]);
  readonly state = writable<PlayerState>(IDLE);
  readonly downloads = writable<Record<string, number>>({});
  readonly pending = writable<string | null>(null);
  readonly art = writable<Record<string, string>>({});
  readonly marks = writable<Marks | null>(null);
  readonly newOnVisit = writable<string[]>([]);
  readonly storage = writable<number | null>(null);

  readonly shown: Readable<Track | null>;
  readonly unseen: Readable<Track[]>;
  readonly unannounced: Readable<Track[]>;

  #started = false;
  // State events that came while the first state call was out: its answer may be older than
  // they are, so they are applied again over it (each is a whole state).
  #earlyStates: PlayerState[] | null = null;
  // The JSON text of the current list, so an identical answer leaves the rows alone.
  #listText = '[]';
  #artwork: Promise<void> = Promise.resolve();
  readonly #deps: SoundscapeDeps;

  constructor(deps: SoundscapeDeps) {
    this.#deps = deps;
    this.shown = derived([this.tracks, this.pending, this.state], ([tracks, pending, state]) => {
      const named = pending ?? state.id;
      return tracks.find((t) => t.id === named) ?? tracks[0] ?? null;
    });
    const unmarked = (kind: keyof Marks) =>
      derived([this.tracks, this.marks], ([tracks, marks]) =>
        marks ? tracks.filter((t) => !marks[kind].includes(t.id)) : []
      );
    this.unseen = unmarked('seen');
    this.unannounced = unmarked('announced');
  }

  get started(): boolean {
    return this.#started;
  }

  /** The index of a track in `tracks`, or -1. */
  indexOf(id: string): number {
    return get(this.tracks).findIndex((t) => t.id === id);
  }

  async start(): Promise<void> {
    if (this.#started) return;
    this.#started = true;
    this.#deps.onSessionEnded(() => {
      if (get(this.state).playing) void this.pause();
    });
    this.#earlyStates = [];
    Promise.all([
      on(SoundscapeEvents.state, (s) => {
        const next = playerState(s);
        this.state.set(next);
        this.#earlyStates?.push(next);
      }),
      on(SoundscapeEvents.catalog, () => void this.#loadList()),
      on<DownloadEvent>(SoundscapeEvents.download, (e) => this.#onDownload(e))
    ]).catch(ignore);
    try {
      const [, state, marks] = await Promise.all([
        this.#loadList(true),
        call('soundscape_state'),
        call<Marks>('soundscape_marks')
      ]);
      this.state.set(playerState(state));
      const newer = this.#earlyStates?.at(-1);
      if (newer) this.state.set(newer);
      this.marks.set({ seen: [...(marks?.seen ?? [])], announced: [...(marks?.announced ?? [])] });
    } catch {
      // without the marks no track counts as new; the list shows what loaded
    } finally {
      this.#earlyStates = null;
    }
  }

  async refresh(): Promise<void> {
    await call('soundscape_refresh').catch(ignore);
  }

  async play(index: number): Promise<void> {
    const track = get(this.tracks)[index];
    if (!track) return;
    if (track.downloaded) {
      this.pending.set(null);
      await this.#startTrack(track.id);
      return;
    }
    const id = track.id;
    this.pending.set(id);
    if (Object.hasOwn(get(this.downloads), id)) return;
    if (!this.#deps.online()) {
      this.pending.set(null);
      toasts.error({ code: 'soundscape_download_failed', detail: null }, DOWNLOAD_FAILED);
      return;
    }
    this.downloads.update((d) => ({ ...d, [id]: 0 }));
    try {
      await call('soundscape_download', { id });
    } catch (e) {
      this.#endDownload(id);
      toasts.error(toApiError(e), DOWNLOAD_FAILED);
    }
  }

  async togglePlayPause(): Promise<void> {
    if (get(this.pending) !== null) return;
    const state = get(this.state);
    if (state.id === null) return this.play(0);
    if (state.playing) return this.pause();
    await this.#deps.leaveIfJoined();
    await call('soundscape_resume').catch(ignore);
  }

  async pause(): Promise<void> {
    await call('soundscape_pause').catch(ignore);
  }

  async skip(step: number): Promise<void> {
    const tracks = get(this.tracks);
    const count = tracks.length;
    if (count === 0) return;
    const named = get(this.pending) ?? get(this.state).id;
    const position = Math.max(
      0,
      tracks.findIndex((t) => t.id === named)
    );
    await this.play((((position + step) % count) + count) % count);
  }

  async seek(ms: number): Promise<void> {
    this.state.update((s) => ({ ...s, positionMs: ms }));
    // The core takes an unsigned whole number of milliseconds.
    const position = Math.max(0, Math.round(ms));
    await call('soundscape_seek', { position_ms: position }).catch(ignore);
  }

  async markSeen(): Promise<void> {
    const ids = get(this.unseen).map((t) => t.id);
    if (ids.length === 0) return;
    this.newOnVisit.update((list) => merged(list, ids));
    await this.#record('seen', ids);
  }

  leftScreen(): void {
    if (get(this.newOnVisit).length > 0) this.newOnVisit.set([]);
  }

  async markAnnounced(ids: string[]): Promise<void> {
    await this.#record('announced', ids);
  }

  async loadStorage(): Promise<void> {
    try {
      this.storage.set(await call<number>('soundscape_storage'));
    } catch {
      // the last figure stays
    }
  }

  async deleteDownloads(): Promise<void> {
    try {
      await call('soundscape_delete_downloads');
    } catch (e) {
      toasts.error(toApiError(e));
    }
    await this.loadStorage();
    if (this.#started) await this.#loadList();
  }

  async #record(kind: keyof Marks, ids: string[]): Promise<void> {
    const marks = get(this.marks);
    if (!marks) return;
    this.marks.set({ ...marks, [kind]: merged(marks[kind], ids) });
    await call('soundscape_mark', { kind, ids }).catch(ignore);
  }

  async #startTrack(id: string): Promise<void> {
    await this.#deps.leaveIfJoined();
    try {
      await call('soundscape_play', { id });
    } catch (e) {
      toasts.error(toApiError(e));
    }
  }

  #endDownload(id: string): void {
    this.downloads.update((d) => {
      const { [id]: _gone, ...rest } = d;
      void _gone;
      return rest;
    });
    if (get(this.pending) === id) this.pending.set(null);
  }

  #onDownload(e: DownloadEvent): void {
    if (!e || typeof e.id !== 'string') return;
    const id = e.id;
    if (e.error != null) {
      this.#endDownload(id);
      const error: ApiError = { code: String(e.error), detail: null };
      toasts.error(error, DOWNLOAD_FAILED);
    } else if (e.done) {
      const wasPending = get(this.pending) === id;
      this.#endDownload(id);
      this.tracks.update((list) => {
        const next = list.map((t) => (t.id === id ? { ...t, downloaded: true } : t));
        this.#listText = JSON.stringify(next);
        return next;
      });
      if (wasPending) void this.#startTrack(id);
    } else {
      if (!Object.hasOwn(get(this.downloads), id)) return;
      const fraction = e.total > 0 ? e.received / e.total : 0;
      this.downloads.update((d) => ({ ...d, [id]: fraction }));
    }
  }

  // With `strict` a failing list call fails the caller (the start-up fetches go together).
  async #loadList(strict = false): Promise<void> {
    let answer: Track[];
    try {
      answer = await call<Track[]>('soundscape_list');
    } catch (e) {
      if (strict) throw e;
      return;
    }
    const list = Array.isArray(answer) ? answer : [];
    const text = JSON.stringify(list);
    if (text !== this.#listText) {
      this.#listText = text;
      this.tracks.set(list);
    }
    // One artwork at a time, also across list loads that overlap.
    this.#artwork = this.#artwork.then(() => this.#fetchArtwork(list));
  }

  async #fetchArtwork(list: Track[]): Promise<void> {
    for (const track of list) {
      if (!track.artwork || BUILT_IN_PICTURES.has(track.id) || Object.hasOwn(get(this.art), track.id)) continue;
      let url: string | null = null;
      try {
        url = await call<string | null>('soundscape_artwork', { id: track.id });
      } catch {
        // asked again at the next list load
      }
      if (typeof url === 'string' && url.startsWith('data:image/')) this.art.update((a) => ({ ...a, [track.id]: url }));
    }
  }
}

export const soundscape = new SoundscapeStore({
  leaveIfJoined: () => controls.auracast.leaveIfJoined(),
  onSessionEnded: (handler) => void session.onEnded(() => handler()),
  online: () => typeof navigator === 'undefined' || navigator.onLine !== false
});
