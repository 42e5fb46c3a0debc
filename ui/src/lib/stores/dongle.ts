// The parts of the dongle state that the frame reads; the dongle store fills them.
import { derived, writable } from 'svelte/store';

export type DongleUpdateStage = 'idle' | 'checking' | 'ready' | 'running' | 'completed' | 'failed';

export const attachedDongles = writable<string[]>([]);
export const dongleAttached = derived(attachedDongles, (list) => list.length > 0);
export const dongleUpdateStage = writable<DongleUpdateStage>('idle');
