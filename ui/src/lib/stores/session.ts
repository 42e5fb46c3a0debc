// The parts of the headset session that the frame and the root read. The session store fills
// them from the session events; until a session exists they stay empty.
import { derived, writable } from 'svelte/store';
import type { DeviceSnapshot } from '$lib/headset/model';

export interface SessionNotice {
  deviceName: string;
}

export const snapshot = writable<DeviceSnapshot | null>(null);
export const switchingTo = writable<string | null>(null);
export const notice = writable<SessionNotice | null>(null);

export const hasHeadset = derived([snapshot, switchingTo], ([s, w]) => s !== null || w !== null);

export function clearNotice(): void {
  notice.set(null);
}

type EndedCallback = () => void;
const unexpectedEndCallbacks = new Set<EndedCallback>();

/** Registers a callback for an unexpected end of the session; answers its removal. */
export function onUnexpectedEnd(callback: EndedCallback): () => void {
  unexpectedEndCallbacks.add(callback);
  return () => unexpectedEndCallbacks.delete(callback);
}

export function notifyUnexpectedEnd(): void {
  for (const callback of [...unexpectedEndCallbacks]) callback();
}
