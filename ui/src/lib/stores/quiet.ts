// The quiet condition: when the tabbed frame may open an offer by itself without interrupting.
import { derived, writable } from 'svelte/store';
import { snapshot } from './session';
import { modalCount } from './guard';
import { dongle } from './dongle';
import { gateBlocked } from '$lib/firmware/gate';
import { flowActive } from '$lib/firmware/active';

/** Set by the tabbed frame while its disconnect confirmation is shown. */
export const disconnectConfirmOpen = writable(false);

export const quiet = derived(
  [snapshot, modalCount, disconnectConfirmOpen, gateBlocked, flowActive, dongle.update],
  ([s, modals, confirming, blocked, flow, update]) =>
    s !== null && modals === 0 && !confirming && !blocked && !flow && update.stage !== 'running'
);
