// Flags of the headset update flow that other stores read, kept apart from the flow so that
// those stores stay free of the flow's imports.
import { writable } from 'svelte/store';

/** The flow holds the user's attention (a check, picker, dialog or staging). */
export const flowActive = writable(false);

/** A new-firmware notice is held or shown; it goes before any other offer that falls due. */
export const noticeHeld = writable(false);
