// Headset controls and the EQ preset store over the real session store and bridge.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { flush, headsetSnapshot, installShell, type TestShell } from './test-shell';
import * as L from './labels';
import { SendThrottle } from './write.svelte';
import type { DeviceSnapshot } from './model';

let shell: TestShell;
let S: typeof import('$lib/stores/session');
let C: typeof import('./controls.svelte');
let T: typeof import('$lib/bridge/toasts');

async function start(snap: DeviceSnapshot = headsetSnapshot()) {
  vi.resetModules();
  shell = installShell();
  S = await import('$lib/stores/session');
  C = await import('./controls.svelte');
  T = await import('$lib/bridge/toasts');
  shell.handle('connect', () => snap);
  await S.session.connect(snap.deviceId, snap.btName);
}

const toastKeys = () => get(T.toasts.items).map((t) => t.key);
const update = (type: string, data: unknown) => shell.emit('device://update', { type, data });
const anc = (active: string, step = 3) => ({
  active,
  leakthroughConfig: { steps: 5, stepSizeDb: 3, minGainDb: -6 },
  leakthroughStep: step
});

afterEach(() => {
  vi.useRealTimers();
});

describe('SendThrottle', () => {
  it('sends the first value at once and the newest one per interval', () => {
    vi.useFakeTimers();
    const sent: [string, number][] = [];
    const t = new SendThrottle<string, number>((k, v) => sent.push([k, v]), 100);
    t.push('a', 1);
    t.push('a', 2);
    t.push('a', 3);
    t.push('b', 9);
    expect(sent).toEqual([
      ['a', 1],
      ['b', 9]
    ]);
    vi.advanceTimersByTime(100);
    expect(sent).toEqual([
      ['a', 1],
      ['b', 9],
      ['a', 3]
    ]);
    vi.advanceTimersByTime(100);
    t.push('a', 4);
    t.push('a', 5);
    t.cancel('a');
    vi.advanceTimersByTime(500);
    expect(sent.slice(3)).toEqual([['a', 4]]);
  });
});

describe('optimistic values', () => {
  beforeEach(() => start());

  it('hold the written mode until acknowledged, then follow the headset after the hold time', async () => {
    const ack = shell.hold('anc_set_mode');
    const write = C.controls.anc.setMode('off');
    expect(C.controls.anc.mode).toBe('off');
    update('anc', anc('transparency'));
    expect(C.controls.anc.mode).toBe('off');
    ack.resolve(null);
    expect(await write).toBeNull();
    expect(C.controls.anc.mode).toBe('off');
    update('anc', anc('transparency'));
    expect(C.controls.anc.mode).toBe('transparency');
  });

  it('drop the written value when the hold time ends without a report', async () => {
    vi.useFakeTimers();
    const write = C.controls.multipoint.set(false);
    await write;
    expect(C.controls.multipoint.enabled).toBe(false);
    vi.advanceTimersByTime(1500);
    expect(C.controls.multipoint.enabled).toBe(true);
  });

  it('keep the newer write when an older one fails, and toast the failure', async () => {
    const first = shell.hold('multipoint_set');
    const a = C.controls.multipoint.set(false);
    shell.handle('multipoint_set', () => new Promise(() => {}));
    void C.controls.multipoint.set(true);
    first.reject({ code: 'device_busy', detail: null });
    expect(await a).toEqual({ code: 'device_busy', detail: null });
    expect(toastKeys()).toEqual(['err.device_busy']);
    // headset says false, the pending write of true still shows
    expect(C.controls.multipoint.enabled).toBe(true);
  });

  it('are forgotten when the session ends, even when the write completes later', async () => {
    const ack = shell.hold('anc_set_mode');
    const write = C.controls.anc.setMode('off');
    await S.session.disconnect();
    ack.resolve(null);
    await write;
    shell.handle('connect', () => headsetSnapshot());
    await S.session.connect('a1b2c3d4e5f6', 'x');
    expect(C.controls.anc.mode).toBe('anc');
  });
});

describe('transparency and prompt volume', () => {
  it('throttles a drag and writes the release after it', async () => {
    await start();
    vi.useFakeTimers();
    C.controls.anc.dragStep(4.2);
    C.controls.anc.dragStep(4.4);
    C.controls.anc.dragStep(2);
    C.controls.anc.dragStep(1);
    expect(C.controls.anc.step).toBe(1);
    void C.controls.anc.releaseStep(9);
    vi.advanceTimersByTime(300);
    expect(shell.callsOf('anc_set_transparency_step')).toEqual([{ step: 4 }, { step: 5 }]);
    expect(C.controls.anc.stepDb).toBe(6);
  });

  it('has no transparency on HQZ40 and a neutral step', async () => {
    await start(headsetSnapshot({ btName: 'HQZ40', model: 'HQZ40' }));
    expect(C.controls.anc.transparencySupported).toBe(false);
    expect(C.controls.anc.neutralStep).toBe(3);
    expect(L.neutralStep({ steps: 5, stepSizeDb: 0, minGainDb: -6 })).toBe(1);
  });

  it('sends the prompt volume on release only; Reset sends the step nearest −25 dB', async () => {
    await start();
    const pv = C.controls.promptVolume;
    expect([pv.positions, pv.position, pv.defaultPosition]).toEqual([11, 6, 2]);
    pv.dragPosition(8);
    expect(pv.db).toBe(-6);
    expect(shell.callsOf('prompt_volume_set')).toEqual([]);
    await pv.releasePosition(pv.defaultPosition!);
    expect(shell.callsOf('prompt_volume_set')).toEqual([{ volume_db: -24, preview: true }]);
    expect(L.promptPositions({ minDb: -30, maxDb: 0, stepDb: 0 })).toBe(1);
  });
});

describe('auracast, name and live polling', () => {
  beforeEach(() => start());

  it('refuses broadcast codes outside 1..16 UTF-8 bytes and sends an empty join code as null', async () => {
    const source = { broadcastId: 0x1234, advSid: 1, rssi: -50, addressType: 0, address: [1, 2, 3, 4, 5, 6], name: '' };
    for (const code of ['x'.repeat(17), 'ä'.repeat(9)]) {
      expect(await C.controls.auracast.join(source, code)).toEqual({
        code: 'invalid_argument',
        detail: 'broadcast code'
      });
    }
    expect(await C.controls.auracast.setCode('')).toEqual({ code: 'invalid_argument', detail: 'broadcast code' });
    expect(shell.calls.filter((c) => c.cmd.startsWith('auracast'))).toEqual([]);
    await C.controls.auracast.join(source, '');
    await C.controls.auracast.setCode('x'.repeat(16));
    expect(shell.callsOf('auracast_join')).toEqual([{ source, code: null }]);
    expect(shell.callsOf('auracast_set_code')).toEqual([{ code: 'x'.repeat(16) }]);
    expect(C.controls.auracast.nameFor(0x1234)).toBe('001234');
  });

  it('learns names and stores the last 200 in first-learned order', async () => {
    const store = new Map<string, string>();
    vi.stubGlobal('localStorage', {
      getItem: (k: string) => store.get(k) ?? null,
      setItem: (k: string, v: string) => store.set(k, v)
    });
    const sources = Array.from({ length: 205 }, (_, i) => ({ broadcastId: i, name: `B${i}` }));
    update('auracast', { supported: true, scanning: true, status: null, info: null, sources, error: null });
    const saved = JSON.parse(store.get('tovra.auracastNames')!);
    expect(saved).toHaveLength(200);
    expect(saved[0]).toEqual([5, 'B5']);
    expect(C.controls.auracast.nameFor(0)).toBe('B0');
    vi.unstubAllGlobals();
  });

  it('answers a name change by its result, a refusal or a timeout', async () => {
    const name = C.controls.name;
    expect(name.check(' ääääää ')).toEqual({ ok: false, bytes: 12, max: 10 });
    expect(await name.setPrefix('ääääää')).toMatchObject({ ok: false, error: null });
    shell.handle('device_name_set_prefix', () => {
      update('nameChangeResult', { success: false });
      return null;
    });
    expect(await name.setPrefix(' Mine ')).toEqual({ ok: false, error: { code: 'name_change_failed', detail: null } });
    expect(shell.callsOf('device_name_set_prefix').at(-1)).toEqual({ prefix: 'Mine' });
    name.resultWaitMs = 30;
    shell.handle('device_name_set_prefix', () => null);
    expect(await name.setPrefix('Mine')).toEqual({ ok: false, error: { code: 'timeout', detail: null } });
    update('nameChangeResult', { success: true });
    expect(toastKeys()).toEqual(['err.name_change_failed', 'err.timeout']);
  });

  it('holds live polling while any holder is shown', async () => {
    const a = C.controls.holdLivePolling();
    const b = C.controls.holdLivePolling();
    await flush();
    a();
    a();
    await flush();
    expect(shell.callsOf('set_live_polling')).toEqual([{ enabled: true }]);
    expect(get(S.snapshot)?.livePolling).toBe(true);
    b();
    await flush();
    expect(shell.callsOf('set_live_polling')).toEqual([{ enabled: true }, { enabled: false }]);
    const c = C.controls.holdLivePolling();
    await flush();
    await S.session.disconnect();
    c();
    await flush();
    expect(shell.callsOf('set_live_polling')).toHaveLength(3);
  });

  it('withdraws the expected disconnect when a reset fails', async () => {
    shell.handle('device_factory_reset', () => Promise.reject({ code: 'feature_not_supported', detail: null }));
    expect(await C.controls.factoryReset()).toEqual({ code: 'feature_not_supported', detail: null });
    const notices: unknown[] = [];
    S.session.onUnexpectedDisconnect((n) => notices.push(n));
    shell.emit('session://status', { state: 'lost', reason: 'link_lost', expected: false });
    expect(notices).toHaveLength(1);
  });
});

describe('EQ', () => {
  beforeEach(() => start());
  const eqSlice = (gains: number[], selected = 63) => ({
    presets: [0, 1, 2, 63],
    selected,
    bands: gains.map((gainDb, index) => ({ index, freqHz: [30, 55, 120][index], gainDb }))
  });

  it('applies all gains in one call and shows a failure once', async () => {
    shell.handle('eq_set_gains', () => Promise.reject({ code: 'timeout', detail: null }));
    expect(await C.controls.eq.applyGains([1.01, 9, Number.NaN])).toEqual({ code: 'timeout', detail: null });
    expect(shell.callsOf('eq_set_gains')).toEqual([{ gains: [61 / 60, 5, -5] }]);
    expect(toastKeys()).toEqual(['err.timeout']);
    expect(C.controls.eq.bands.map((b) => b.gainDb)).toEqual([0, 0, 0]);
  });

  it('turning the custom EQ off selects set 0', async () => {
    await C.controls.eq.setCustomEnabled(false);
    expect(shell.callsOf('eq_set_custom_enabled')).toEqual([{ enabled: false }]);
    expect(C.controls.eq.selected).toBe(0);
  });

  describe('user presets', () => {
    let P: typeof import('$lib/eq/presets.svelte');
    const stored = [{ id: 'old', name: 'Old', gains: [1, 1, 1], createdAt: 5, model: '' }];
    beforeEach(async () => {
      P = await import('$lib/eq/presets.svelte');
      update('eq', eqSlice([0, 0, 0]));
    });

    it('restores the list and keeps the active preset when a save fails', async () => {
      shell.handle('eq_presets_get', () => stored);
      await P.presets.load();
      shell.handle('eq_presets_set', () => Promise.reject({ code: 'presets_save_failed', detail: 'disk full' }));
      expect(await P.presets.add('HQZ70.3', ' Mine ', [0, 0, 0])).toBeNull();
      expect(P.presets.items).toEqual(stored);
      expect(await P.presets.remove('old')).toEqual({ code: 'presets_save_failed', detail: 'disk full' });
      expect(P.presets.items).toEqual(stored);
      expect(toastKeys()).toEqual(['err.presets_save_failed']);
    });

    it('never saves over presets it could not read', async () => {
      shell.handle('eq_presets_get', () => Promise.reject({ code: 'internal', detail: null }));
      await P.presets.load();
      expect([P.presets.loaded, P.presets.items]).toEqual([true, []]);
      expect(await P.presets.add('HQZ70.3', 'New', [0, 0, 0])).toBeNull();
      expect(shell.callsOf('eq_presets_set')).toEqual([]);
      shell.handle('eq_presets_get', () => stored);
      const added = await P.presets.add('HQZ70.3', 'New', [0, 0, 0]);
      expect(shell.callsOf('eq_presets_set')[0].presets.map((p: { id: string }) => p.id)).toEqual(['old', added!.id]);
    });

    it('serialises saves so a later list is never overwritten by an earlier one', async () => {
      shell.handle('eq_presets_get', () => stored);
      await P.presets.load();
      const first = shell.hold('eq_presets_set');
      const a = P.presets.rename('old', 'Renamed');
      const b = P.presets.add('HQZ70.3', 'Second', [2, 2, 2]);
      await flush();
      expect(shell.callsOf('eq_presets_set')).toHaveLength(1);
      shell.handle('eq_presets_set', () => null);
      first.reject({ code: 'presets_save_failed', detail: null });
      await a;
      await b;
      const lists = shell.callsOf('eq_presets_set').map((c) => c.presets.map((p: { name: string }) => p.name));
      expect(lists).toEqual([['Renamed'], ['Old', 'Second']]);
      expect(P.presets.items.map((p) => p.name)).toEqual(['Old', 'Second']);
    });

    it('tracks the active preset across headset reports and names per model', async () => {
      shell.handle('eq_presets_get', () => stored);
      await P.presets.load();
      expect(P.presets.forModel('HQZ70.3').map((p) => p.id)).toEqual(['old']);
      expect(P.presets.forModel('HQZ40')).toEqual([]);
      update('eq', eqSlice([1.01, 0.99, 1]));
      expect([P.presets.activeId, P.presets.edited]).toEqual(['old', false]);
      update('eq', eqSlice([1, 2, 1]));
      expect([P.presets.activeId, P.presets.edited]).toEqual(['old', true]);
      expect(P.presets.checkName('HQZ70.3', ' OLD ')).toEqual({ ok: false, reason: 'taken' });
      expect(P.presets.checkName('HQZ40', ' OLD ')).toEqual({ ok: true, name: 'OLD' });
      expect(P.presets.checkName('HQZ70.3', 'x'.repeat(31))).toEqual({ ok: false, reason: 'long' });
      expect(P.presets.checkName('HQZ70.3', 'Old', 'old')).toEqual({ ok: true, name: 'Old' });
      await P.presets.remove('old');
      expect(P.presets.activeId).toBeNull();
    });
  });
});

describe('labels', () => {
  it.each([
    [L.signalRating, [-60, -75, -85, -86, 127], ['strong', 'good', 'weak', 'poor', 'unknown']],
    [
      L.addressText,
      ['dongle:a1-b2-c3-d4-e5-f6', 'a1b2c3d4e5f6', 'dongle:xyz'],
      ['A1:B2:C3:D4:E5:F6', 'A1:B2:C3:D4:E5:F6', 'dongle:xyz']
    ],
    [L.sampleRateLabel, [44100, 48000, 0], ['44.1 kHz', '48 kHz', null]],
    [L.gainText, [0, 2.6, -6], ['0 dB', '+3 dB', '\u22126 dB']],
    [L.broadcastIdText, [0x1234, 0xabcdef12], ['001234', 'CDEF12']]
  ] as [(x: never) => unknown, unknown[], unknown[]][])('%o', (fn, inputs, outputs) => {
    expect(inputs.map((x) => fn(x as never))).toEqual(outputs);
  });

  it('names codecs', () => {
    expect(L.codecLabel({ codec: 'aac', lossless: true })).toBe('AAC (lossless)');
    expect(L.codecLabel({ codec: 'unknown' })).toBeNull();
    expect(L.linkCodecLabel('aptx_adaptive', 'lossless')).toBe('aptX Lossless');
    expect(L.linkCodecLabel('le_aptx_adaptive')).toBe('aptX Adaptive');
    expect(L.linkCodecLabel('none')).toBeNull();
  });
});
