// The quiet condition: when the tabbed frame may open an offer by itself without interrupting.
import { derived, writable } from 'svelte/store';
import { snapshot } from './session';
import { modalCount } from './guard';
import { dongle } from './dongle';
import { gateBlocked } from '$lib/firmware/gate';
import { flowActive, noticeHeld } from '$lib/firmware/active';

/** Set by the tabbed frame while its disconnect confirmation is shown. */
export const disconnectConfirmOpen = writable(false);

// A held firmware notice counts as an open dialog: it opens in the same tick as any other
// offer that falls due and wins.
export const quiet = derived(
  [snapshot, modalCount, disconnectConfirmOpen, gateBlocked, flowActive, dongle.updateRunning, noticeHeld],
  ([s, modals, confirming, blocked, flow, dongleUpdating, notice]) =>
    s !== null && modals === 0 && !confirming && !blocked && !flow && !dongleUpdating && !notice
);
