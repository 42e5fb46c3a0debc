// A scripted shell for the store tests: answers commands from handlers, records calls and
// delivers events, through the page's real bridge.
import type { ShellInternals } from '$lib/bridge/core';
import type { DeviceSnapshot, DeviceState, Loose } from './model';

type Handler = (payload: Loose) => unknown;
type Listener = Parameters<ShellInternals['listen']>[1];

export interface TestShell {
  calls: { cmd: string; payload: Loose }[];
  callsOf(cmd: string): Loose[];
  handle(cmd: string, handler: Handler): void;
  emit(event: string, payload: unknown): void;
  /** A command whose answer the test releases later. */
  hold(cmd: string): { resolve(value?: unknown): void; reject(error: unknown): void };
}

export function installShell(): TestShell {
  const handlers = new Map<string, Handler>();
  const listeners = new Map<number, { event: string; fn: Listener }>();
  let next = 1;
  const calls: { cmd: string; payload: Loose }[] = [];
  (globalThis as { window?: unknown }).window ??= globalThis;
  globalThis.window.__TOVRA_INTERNALS__ = {
    async invoke(cmd, payload) {
      calls.push({ cmd, payload: payload === undefined ? null : structuredClone(payload) });
      const h = handlers.get(cmd);
      return h ? h(payload) : null;
    },
    async listen(event, fn) {
      const id = next++;
      listeners.set(id, { event, fn });
      return id;
    },
    async unlisten(_event, id) {
      listeners.delete(id);
    }
  };
  return {
    calls,
    callsOf: (cmd) => calls.filter((c) => c.cmd === cmd).map((c) => c.payload),
    handle: (cmd, handler) => handlers.set(cmd, handler),
    emit(event, payload) {
      for (const [id, l] of listeners) if (l.event === event) l.fn({ event, id, payload });
    },
    hold(cmd) {
      let resolve!: (v?: unknown) => void;
      let reject!: (e: unknown) => void;
      handlers.set(cmd, () => new Promise((res, rej) => ((resolve = res), (reject = rej))));
      return { resolve: (v) => resolve(v), reject: (e) => reject(e) };
    }
  };
}

export const flush = () => new Promise((r) => setTimeout(r, 0));

/** A snapshot of a ready headset with the given features and slices. */
export function headsetSnapshot(overrides: Partial<DeviceSnapshot> = {}, state: DeviceState = {}) {
  return {
    sessionId: 1,
    deviceId: 'a1b2c3d4e5f6',
    btName: 'Tovra HQZ70.3',
    model: 'HQZ70.3',
    firmwareGate: null,
    livePolling: false,
    ...overrides,
    state: {
      info: {
        features: { features: [5, 7, 8, 31].map((id) => ({ id, version: id === 31 ? 3 : 1 })) },
        firmwareVersion: '1.2.3'
      },
      battery: { percent: 80 },
      anc: {
        active: 'anc',
        leakthroughConfig: { mode: 1, steps: 5, stepSizeDb: 3, minGainDb: -6, initialStep: 3 },
        leakthroughStep: 3
      },
      eq: {
        presets: [0, 1, 2, 63],
        selected: 1,
        bands: [30, 55, 120].map((freqHz, index) => ({ index, freqHz, gainDb: 0 }))
      },
      multipoint: true,
      streaming: null,
      promptVolume: { minDb: -30, maxDb: 0, stepDb: 3, currentDb: -12 },
      name: { maxPrefixBytes: 10, model: 'HQZ70.3', prefix: 'Tovra' },
      auracast: { supported: true, scanning: false, status: null, info: null, sources: [], error: null },
      ...state
    }
  };
}
