// FirmwareNoticeStore: which offered firmware versions each headset's user has been told about,
// and the automatic check that finds them.
import { get, writable } from 'svelte/store';
import { readStored, writeStored } from '$lib/stores/storage';
import { ready, session, snapshot } from '$lib/stores/session';
import { check, checking, reset as resetCheck } from '$lib/stores/firmware';
import { installedVersion } from './texts';
import { noticeHeld } from './active';

export const NOTICE_KEY = 'tovra.fwNotice.seen';

function load(): Record<string, string> {
  try {
    const value: unknown = JSON.parse(readStored(NOTICE_KEY) ?? '');
    if (value === null || typeof value !== 'object' || Array.isArray(value)) return {};
    const map: Record<string, string> = {};
    for (const [id, version] of Object.entries(value)) if (typeof version === 'string') map[id] = version;
    return map;
  } catch {
    return {};
  }
}

class FirmwareNoticeStore {
  readonly seenVersions = writable<Record<string, string>>(load());
  /** The notice is held or shown. */
  readonly held = noticeHeld;
  #lastKey: string | null = null;

  constructor() {
    session.onEnded(() => (this.#lastKey = null));
  }

  /** Checks once per headset and firmware version while the session is ready. */
  autoCheck(): void {
    if (!get(ready)) return;
    const s = get(snapshot);
    const version = installedVersion(s);
    if (!s?.deviceId || version === '') return;
    const key = `${s.deviceId}@${version}`;
    if (key === this.#lastKey || get(checking)) return;
    this.#lastKey = key;
    resetCheck();
    void check();
  }

  seen(id: string, version: string): boolean {
    return Object.hasOwn(get(this.seenVersions), id) && get(this.seenVersions)[id] === version;
  }

  markSeen(id: string, version: string): void {
    const map = { ...get(this.seenVersions), [id]: version };
    this.seenVersions.set(map);
    writeStored(NOTICE_KEY, JSON.stringify(map));
  }
}

export const fwNotice = new FirmwareNoticeStore();
export type { FirmwareNoticeStore };
