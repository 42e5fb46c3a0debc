// Whether the headset update flow holds the user's attention (a check, picker, dialog or staging).
// Kept apart from the flow so that stores which only read it stay free of the flow's imports.
import { writable } from 'svelte/store';

export const flowActive = writable(false);
