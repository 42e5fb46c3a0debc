// The command bridge: every call to the native core and every event subscription of the page.
import { toApiError, type ApiError } from './errors';

/** What the desktop shell puts on the window of its own page. */
export interface ShellInternals {
  invoke(cmd: string, payload?: unknown): Promise<unknown>;
  listen(event: string, handler: (event: { event: string; id: number; payload: unknown }) => void): Promise<number>;
  unlisten(event: string, id: number): Promise<unknown>;
}

declare global {
  interface Window {
    __TOVRA_INTERNALS__?: ShellInternals;
  }
}

export const EventNames = Object.freeze({
  sessionStatus: 'session://status',
  deviceSnapshot: 'device://snapshot',
  deviceUpdate: 'device://update',
  discoveryFound: 'discovery://found',
  dongleAttached: 'dongle://attached',
  dongleDetached: 'dongle://detached',
  dongleLive: 'dongle://live',
  upgradeProgress: 'upgrade://progress',
  upgradePhase: 'upgrade://phase',
  upgradeConfirm: 'upgrade://confirm',
  upgradeState: 'upgrade://state',
  upgradeError: 'upgrade://error',
  closeBlocked: 'upgrade://close-blocked',
  appUpdateProgress: 'app-update://progress'
} as const);

function internals(): ShellInternals | undefined {
  return typeof window === 'undefined' ? undefined : window.__TOVRA_INTERNALS__;
}

/** True when the page runs inside the desktop shell. */
export const hasBackend: boolean = internals() !== undefined;

export type Unlisten = () => Promise<void>;

interface MockBackend {
  mockCall(name: string, args: unknown): Promise<unknown>;
  mockListen(name: string, handler: (payload: unknown) => void): Promise<Unlisten>;
}

export const NO_BACKEND_DETAIL = 'No native backend is available: the page runs outside the Tovra App window.';

// A development stand-in could be loaded here; the delivered page has none.
function loadMockBackend(): Promise<MockBackend> {
  const error: ApiError = { code: 'internal', detail: NO_BACKEND_DETAIL };
  return Promise.reject(error);
}

/** Runs a native command; any failure rejects with an ApiError value. */
export async function call<T = unknown>(
  name: string,
  argument?: Record<string, unknown> | Uint8Array | ArrayBuffer
): Promise<T> {
  const shell = internals();
  try {
    if (!shell) return (await (await loadMockBackend()).mockCall(name, argument)) as T;
    return (await (argument === undefined ? shell.invoke(name) : shell.invoke(name, argument))) as T;
  } catch (e) {
    throw toApiError(e);
  }
}

/** Listens to a native event; the handler gets the payload. Registration failures reject raw. */
export async function on<T = unknown>(name: string, handler: (payload: T) => void): Promise<Unlisten> {
  const shell = internals();
  if (!shell) return (await loadMockBackend()).mockListen(name, handler as (p: unknown) => void);
  let live = true;
  const id = await shell.listen(name, (event) => {
    if (live) handler(event.payload as T);
  });
  return async () => {
    if (!live) return;
    live = false;
    await shell.unlisten(name, id);
  };
}
