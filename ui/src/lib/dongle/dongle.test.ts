// The dongle store over the real bridge and a scripted shell, and what the search screen derives
// from the dongle's live record.
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { flush, headsetSnapshot, installShell, type TestShell } from '$lib/headset/test-shell';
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
    buildId: 7,
    channel: 'production',
    consumer: true,
    codecs: ['sbc', 'aptx_adaptive', 'lc3'],
    canSetMode: true,
    canSetModeDuringCall: false,
    canPair: true,
    canForceCodec: false,
    canEditBroadcast: false,
    mode: 'hq',
    transportPolicy: 'auto',
    requestedMode: null,
    requestedTransportPolicy: null,
    connection: 'disconnected',
    activeTransport: null,
    codec: 'none',
    adaptiveMode: null,
    radioRateHz: null,
    bitrate: null,
    streaming: false,
    call: false,
    pairing: false,
    transitioning: false,
    broadcastStreaming: false,
    usbSpeaker: false,
    usbMicrophone: false,
    remembered: 1,
    peer: null,
    tunnel: true,
    headsetRoute: null,
    controlTarget: null,
    localMicMute: null,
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

  it('keeps what attach, live and detach events said while the first list was on its way', async () => {
    let answer!: (list: DongleSummary[]) => void;
    shell.handle('list_dongles', () => new Promise<DongleSummary[]>((resolve) => (answer = resolve)));
    const started = D.dongle.start();
    await flush();
    // plugged after the core took its list, which arrives later without them
    shell.emit('dongle://attached', summary());
    shell.emit('dongle://live', liveRecord());
    shell.emit('dongle://attached', summary('BB:00:00:00:00:00'));
    shell.emit('dongle://detached', { deviceId: 'BB:00:00:00:00:00' });
    answer([summary('CC:00:00:00:00:00'), summary('BB:00:00:00:00:00')]);
    await started;
    expect(get(D.dongle.list).map((d) => d.deviceId)).toEqual([ID, 'CC:00:00:00:00:00']);
    expect(get(D.dongle.live)?.firmware).toBe('3.1');
    // later events apply once, as before
    shell.emit('dongle://detached', { deviceId: ID });
    expect(get(D.dongle.list).map((d) => d.deviceId)).toEqual(['CC:00:00:00:00:00']);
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

describe('dongle store: microphone, firmware check and update', () => {
  const B = 'BB:00:00:00:00:00';
  const checked = (decision = 'update', latest: string | null = '3.2') => ({
    current: '3.1',
    latest,
    decision,
    source: 'bundled'
  });

  async function started(live: DongleLive | null = liveRecord()) {
    shell.handle('list_dongles', () => [summary(ID, live)]);
    await D.dongle.start();
  }

  it('an attach inserts in device-id order, so hot-plugging in reverse gives the order of a reload', async () => {
    await started(null);
    shell.emit('dongle://detached', { deviceId: ID });
    shell.emit('dongle://attached', summary(B));
    shell.emit('dongle://attached', summary('00:00:00:00:00:09'));
    shell.emit('dongle://attached', summary(ID));
    expect(get(D.dongle.list).map((d) => d.deviceId)).toEqual(['00:00:00:00:00:09', ID, B]);
    expect(get(D.dongle.current)?.deviceId).toBe('00:00:00:00:00:09');
  });

  it('writes the mute answer into the live record, one request at a time', async () => {
    await started(liveRecord({ localMicMute: false }));
    const held = shell.hold('dongle_set_local_mic_mute');
    const first = D.dongle.setLocalMicMute(true);
    await flush();
    expect(get(D.dongle.micMuteBusy)).toBe(true);
    await D.dongle.setLocalMicMute(false);
    // the dongle answers with what is in force, which is what shows
    held.resolve(false);
    await first;
    expect(shell.callsOf('dongle_set_local_mic_mute')).toEqual([{ device_id: ID, enabled: true }]);
    expect(get(D.dongle.live)?.localMicMute).toBe(false);
    shell.handle('dongle_set_local_mic_mute', () => true);
    await D.dongle.setLocalMicMute(true);
    expect(get(D.dongle.live)?.localMicMute).toBe(true);
    shell.handle('dongle_set_local_mic_mute', () => Promise.reject({ code: 'dongle_call_active', detail: null }));
    await D.dongle.setLocalMicMute(false);
    expect(get(D.dongle.live)?.localMicMute).toBe(true);
    expect(toastKeys()).toEqual(['err.dongle_call_active']);
    expect(get(D.dongle.micMuteBusy)).toBe(false);
  });

  it('checks, and a check is refused while one runs or an update runs', async () => {
    await D.dongle.checkFirmware();
    expect(shell.callsOf('dongle_check_firmware')).toEqual([]);
    await started();
    const held = shell.hold('dongle_check_firmware');
    const first = D.dongle.checkFirmware();
    expect(get(D.dongle.update)).toEqual({ stage: 'checking' });
    await D.dongle.checkFirmware();
    held.resolve(checked());
    await first;
    expect(get(D.dongle.update)).toEqual({ stage: 'checked', check: checked() });
    expect(shell.callsOf('dongle_check_firmware')).toEqual([{ device_id: ID }]);
    shell.handle('dongle_check_firmware', () => Promise.reject({ code: 'version_query_failed', detail: null }));
    await D.dongle.checkFirmware();
    expect(get(D.dongle.update)).toEqual({ stage: 'error', error: { code: 'version_query_failed', detail: null } });
    D.dongle.update.set({ stage: 'running', phase: 'transferring', pct: 5, target: '3.2' });
    await D.dongle.checkFirmware();
    expect(shell.callsOf('dongle_check_firmware')).toHaveLength(2);
    D.dongle.resetUpdate();
    expect(get(D.dongle.update).stage).toBe('running');
  });

  it('starts only an offered update, ending a session through this dongle first', async () => {
    await started();
    await D.dongle.startUpgrade();
    shell.handle('dongle_check_firmware', () => checked('up_to_date'));
    await D.dongle.checkFirmware();
    await D.dongle.startUpgrade();
    expect(shell.callsOf('dongle_start_upgrade')).toEqual([]);

    const S = await import('$lib/stores/session');
    S.snapshot.set({ ...headsetSnapshot(), deviceId: `dongle:${ID}` } as never);
    S.status.set({ state: 'ready', deviceId: `dongle:${ID}` });
    shell.handle('dongle_check_firmware', () => checked());
    await D.dongle.checkFirmware();
    await D.dongle.startUpgrade();
    expect(get(D.dongle.update)).toEqual({ stage: 'running', phase: 'preparing', pct: 0, target: '3.2' });
    expect(get(D.dongle.updateRunning)).toBe(true);
    const order = shell.calls.map((c) => c.cmd).filter((c) => c === 'disconnect' || c === 'dongle_start_upgrade');
    expect(order).toEqual(['disconnect', 'dongle_start_upgrade']);
    expect(shell.callsOf('dongle_start_upgrade')).toEqual([{ device_id: ID }]);
    expect(get(S.notice)).toBeNull();

    // a session on another device stays; a refused start is an error
    D.dongle.update.set({ stage: 'checked', check: checked() });
    S.snapshot.set({ ...headsetSnapshot(), deviceId: 'a1b2c3d4e5f6' } as never);
    shell.handle('dongle_start_upgrade', () => Promise.reject({ code: 'dongle_headset_connected', detail: null }));
    await D.dongle.startUpgrade();
    expect(shell.callsOf('disconnect')).toHaveLength(1);
    expect(get(D.dongle.update)).toEqual({ stage: 'error', error: { code: 'dongle_headset_connected', detail: null } });
  });

  it('asks to abort and ignores a refusal', async () => {
    shell.handle('dongle_abort_upgrade', () => Promise.reject({ code: 'no_upgrade_running', detail: null }));
    await D.dongle.abortUpgrade();
    expect(shell.calls.filter((c) => c.cmd === 'dongle_abort_upgrade')).toHaveLength(1);
    expect(toastKeys()).toEqual([]);
  });

  it.each([
    [0, 0, 0],
    [50, 0, 0],
    [1, 3, 33],
    [2, 3, 66],
    [999, 1000, 99],
    [150, 100, 100]
  ])('progress %i of %i is %i %%', async (sent, total, pct) => {
    await started();
    D.dongle.update.set({ stage: 'running', phase: 'transferring', pct: 7, target: '3.2' });
    shell.emit('dongle_upgrade://progress', { sent, total });
    expect(get(D.dongle.update)).toMatchObject({ stage: 'running', pct });
  });

  it('follows phase and state events; phases and progress only while running', async () => {
    await started();
    shell.emit('dongle_upgrade://phase', { phase: 'transferring' });
    shell.emit('dongle_upgrade://progress', { sent: 1, total: 2 });
    expect(get(D.dongle.update)).toEqual({ stage: 'idle' });
    // completed without a running record: done, no version
    shell.emit('dongle_upgrade://state', { state: 'completed', reason: null });
    expect(get(D.dongle.update)).toEqual({ stage: 'done', version: null });

    D.dongle.update.set({ stage: 'running', phase: 'preparing', pct: 0, target: '3.2' });
    shell.emit('dongle_upgrade://phase', { phase: 'validating' });
    shell.emit('dongle_upgrade://state', { state: 'running' });
    expect(get(D.dongle.update)).toEqual({ stage: 'running', phase: 'validating', pct: 0, target: '3.2' });
    shell.emit('dongle_upgrade://state', { state: 'completed' });
    expect(get(D.dongle.update)).toEqual({ stage: 'done', version: '3.2' });

    D.dongle.update.set({ stage: 'running', phase: 'preparing', pct: 0, target: '3.2' });
    shell.emit('dongle_upgrade://state', { state: 'failed' });
    expect(get(D.dongle.update)).toEqual({ stage: 'failed', reason: 'internal_error' });
    shell.emit('dongle_upgrade://state', { state: 'failed', reason: 'user_aborted' });
    expect(get(D.dongle.update)).toEqual({ stage: 'failed', reason: 'user_aborted' });
    expect(get(D.dongle.updateRunning)).toBe(false);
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
