// The dongle store over the real bridge and a scripted shell, and what the search screen derives
// from the dongle's live record.
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { flush, installShell, type TestShell } from '$lib/headset/test-shell';
import type { DongleLive, DongleSummary } from '$lib/stores/dongle';

let shell: TestShell;
let D: typeof import('$lib/stores/dongle');
let toasts: typeof import('$lib/bridge/toasts').toasts;

beforeEach(async () => {
  vi.resetModules();
  shell = installShell();
  D = await import('$lib/stores/dongle');
  toasts = (await import('$lib/bridge/toasts')).toasts;
});

const ID = 'AA:BB:CC:00:11:22';

function liveRecord(overrides: Partial<DongleLive> = {}): DongleLive {
  return {
    deviceId: ID,
    firmware: '3.1',
    canSetMode: true,
    canSetModeDuringCall: false,
    canPair: true,
    mode: 'hq',
    transportPolicy: 'auto',
    requestedMode: null,
    transitioning: false,
    connection: 'idle',
    activeTransport: null,
    codec: 'none',
    adaptiveMode: null,
    radioRateHz: null,
    call: false,
    pairing: false,
    broadcastStreaming: false,
    usbMicrophone: false,
    tunnel: true,
    headsetRoute: null,
    localMicMute: null,
    peer: null,
    controlTarget: null,
    ...overrides
  };
}

const summary = (deviceId = ID, live: DongleLive | null = null, control = true): DongleSummary => ({
  deviceId,
  product: 'Mosker Dongle',
  firmware: { kind: 'version', major: 3, minor: 0 },
  control,
  tunnel: true,
  live
});

const toastKeys = () => get(toasts.items).map((t) => t.key);

describe('dongle store', () => {
  it('starts once, and a core without the dongle service shows no dongle and no toast', async () => {
    shell.handle('list_dongles', () => Promise.reject({ code: 'not_available', detail: null }));
    await Promise.all([D.dongle.start(), D.dongle.start()]);
    expect(shell.callsOf('list_dongles')).toHaveLength(1);
    expect(get(D.dongle.list)).toEqual([]);
    expect(get(D.dongleAttached)).toBe(false);
    expect(toastKeys()).toEqual([]);
  });

  it('follows attach, live and detach events, using the first dongle', async () => {
    shell.handle('list_dongles', () => [summary()]);
    await D.dongle.start();
    expect(get(D.dongle.firmware)).toBe('3.0');
    shell.emit('dongle://live', liveRecord());
    expect(get(D.dongle.live)?.firmware).toBe('3.1');
    expect(get(D.dongle.firmware)).toBe('3.1');
    // a live record of a dongle that is not listed changes nothing
    shell.emit('dongle://live', liveRecord({ deviceId: '00:00:00:00:00:01' }));
    expect(get(D.dongle.list)).toHaveLength(1);
    // a re-attach without a live record keeps the old one while the control collection is there
    shell.emit('dongle://attached', summary());
    expect(get(D.dongle.live)?.firmware).toBe('3.1');
    shell.emit('dongle://attached', summary(ID, null, false));
    expect(get(D.dongle.live)).toBeNull();
    shell.emit('dongle://attached', summary('BB:00:00:00:00:00'));
    expect(get(D.dongle.list).map((d) => d.deviceId)).toEqual([ID, 'BB:00:00:00:00:00']);
    expect(get(D.dongle.current)?.deviceId).toBe(ID);
    // unplugging the last one returns the update record to idle, unless an update runs
    shell.emit('dongle://detached', { deviceId: ID });
    expect(get(D.dongle.current)?.deviceId).toBe('BB:00:00:00:00:00');
    D.dongle.update.set({ stage: 'running', phase: 'transferring', pct: 40, target: '3.2' });
    shell.emit('dongle://detached', { deviceId: 'BB:00:00:00:00:00' });
    expect(get(D.dongleAttached)).toBe(false);
    expect(get(D.dongle.update).stage).toBe('running');
    D.dongle.update.set({ stage: 'checking' });
    shell.emit('dongle://attached', summary());
    shell.emit('dongle://detached', { deviceId: ID });
    expect(get(D.dongle.update)).toEqual({ stage: 'idle' });
  });

  it('sends one mode change at a time and reports the answers', async () => {
    shell.handle('list_dongles', () => [summary(ID, liveRecord())]);
    await D.dongle.start();
    const held = shell.hold('dongle_set_mode');
    const first = D.dongle.setMode('gaming');
    await flush();
    expect(get(D.dongle.busy)).toBe(true);
    expect(await D.dongle.startPairing()).toBe(false);
    await D.dongle.setMode('hq', 'classic');
    held.resolve('no_change');
    await first;
    expect(shell.callsOf('dongle_set_mode')).toEqual([{ device_id: ID, mode: 'gaming', transport: null }]);
    expect(shell.callsOf('dongle_start_pairing')).toEqual([]);
    expect(toastKeys()).toEqual([]);
    shell.handle('dongle_set_mode', () => 'stored_not_active');
    await D.dongle.setMode('hq', 'classic');
    expect(toastKeys()).toEqual(['dongle.storedNotActive']);
    shell.handle('dongle_set_mode', () => Promise.reject({ code: 'dongle_call_active', detail: null }));
    await D.dongle.setMode('hq');
    expect(toastKeys()).toContain('err.dongle_call_active');
    expect(get(D.dongle.busy)).toBe(false);
  });

  it('answers whether the pairing started', async () => {
    expect(await D.dongle.startPairing()).toBe(false);
    shell.handle('list_dongles', () => [summary(ID, liveRecord())]);
    await D.dongle.start();
    expect(await D.dongle.startPairing()).toBe(true);
    expect(shell.callsOf('dongle_start_pairing')).toEqual([{ device_id: ID }]);
    shell.handle('dongle_start_pairing', () => Promise.reject({ code: 'dongle_busy', detail: null }));
    expect(await D.dongle.startPairing()).toBe(false);
    expect(toastKeys()).toEqual(['err.dongle_busy']);
  });

  it.each([
    ['no live record', null, 'none'],
    ['no call, no microphone', {}, 'none'],
    ['a call on a dongle that may switch', { call: true, canSetModeDuringCall: true }, 'warn'],
    [
      'the microphone while broadcasting',
      { usbMicrophone: true, canSetModeDuringCall: true, mode: 'broadcast' },
      'lock'
    ],
    ['a call on a dongle that may not switch', { call: true }, 'lock']
  ] as const)('call lock: %s', (_n, overrides, lock) => {
    expect(D.callLock(overrides ? liveRecord(overrides as Partial<DongleLive>) : null)).toBe(lock);
  });

  it('names the headset on the dongle from the peer', () => {
    const tr = (k: string) => `<${k}>`;
    const peer = (p: object) =>
      liveRecord({ peer: { connected: true, name: null, address: null, activeTransport: null, tovra: false, ...p } });
    expect(D.dongleHeadsetName(liveRecord(), tr)).toBeNull();
    expect(D.dongleHeadsetName(peer({ name: 'Desk HQZ40' }), tr)).toBe('Desk HQZ40');
    expect(D.dongleHeadsetName(peer({ tovra: true }), tr)).toBe('<dongle.headsetTovra>');
    expect(D.dongleHeadsetName(peer({}), tr)).toBe('<dongle.headsetUnnamed>');
  });
});

describe('the dongle on the search screen', () => {
  const tr = (k: string) => `<${k}>`;
  const peer = {
    connected: true,
    name: 'Tovra HQZ70.3',
    address: 'a1:b2:c3:d4:e5:f6',
    activeTransport: 'le',
    tovra: true
  };
  const target = (available: boolean, reason: string | null) => ({
    route: 'le' as const,
    available,
    reason,
    upgrade: false,
    address: null
  });

  it.each([
    ['no tunnel', { tunnel: false, peer }, null],
    ['a route already', { headsetRoute: `dongle:${ID}`, peer }, null],
    ['another maker', { peer: { ...peer, tovra: false } }, null],
    ['on LE Audio', { peer }, { name: 'Tovra HQZ70.3', blocked: null }],
    ['on Classic', { peer: { ...peer, activeTransport: 'classic' } }, null],
    ['target available', { peer, controlTarget: target(true, null) }, null],
    [
      'during a call',
      { peer, controlTarget: target(false, 'dongle_target_call') },
      { name: 'Tovra HQZ70.3', blocked: 'dongle.targetBlocked.call' }
    ],
    [
      'during an update',
      { peer, controlTarget: target(false, 'upgrade_in_progress') },
      { name: 'Tovra HQZ70.3', blocked: 'dongle.targetBlocked.updating' }
    ],
    [
      'switching',
      { peer, controlTarget: target(false, 'dongle_target_busy') },
      { name: 'Tovra HQZ70.3', blocked: 'dongle.targetBlocked.busy' }
    ],
    [
      'another reason',
      { peer, controlTarget: target(false, 'weird') },
      { name: 'Tovra HQZ70.3', blocked: 'dongle.targetBlocked.other' }
    ]
  ] as const)('headset only on the dongle: %s', async (_n, overrides, expected) => {
    const { dongleOnlyHeadset } = await import('$lib/search/dongle');
    expect(dongleOnlyHeadset(liveRecord(overrides as Partial<DongleLive>), tr)).toEqual(expected);
  });

  it('can pair only without a headset on the dongle, and offers its route to the list', async () => {
    const { dongleCanPair, dongleRoute } = await import('$lib/search/dongle');
    expect(dongleCanPair(liveRecord())).toBe(true);
    expect(dongleCanPair(liveRecord({ peer }))).toBe(false);
    expect(dongleCanPair(liveRecord({ canPair: false }))).toBe(false);
    expect(dongleRoute(liveRecord({ peer }), tr)).toBeNull();
    expect(dongleRoute(liveRecord({ headsetRoute: `dongle:${ID}`, peer: { ...peer, name: null } }), tr)).toEqual({
      id: `dongle:${ID}`,
      name: '<dongle.headsetTovra>',
      address: 'a1:b2:c3:d4:e5:f6'
    });
  });
});
