// NavigationGuard: one slot for an interceptor that may take a navigation over (the game asks
// before it is left), and ModalCount, the number of dialogs shown.
import { writable } from 'svelte/store';

export type NavAction = () => void;
export type Interceptor = (action: NavAction) => boolean;

let slot: Interceptor | null = null;

export const navigationGuard = {
  register(interceptor: Interceptor): () => void {
    slot = interceptor;
    return () => {
      if (slot === interceptor) slot = null;
    };
  },
  run(action: NavAction): void {
    if (slot && slot(action)) return;
    action();
  }
};

export const modalCount = writable(0);
