// The session, search and connected-headset stores over the real bridge and a scripted shell.
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { flush, headsetSnapshot, installShell, type TestShell } from './test-shell';

let shell: TestShell;
let S: typeof import('$lib/stores/session');

beforeEach(async () => {
  vi.resetModules();
  shell = installShell();
  S = await import('$lib/stores/session');
});

async function connected(snap = headsetSnapshot()) {
  shell.handle('connect', () => snap);
  expect(await S.session.connect(snap.deviceId, snap.btName)).toBe(true);
}

const status = (state: string, extra: object = {}) =>
  shell.emit('session://status', { sessionId: 1, deviceId: 'a1b2c3d4e5f6', state, ...extra });

describe('status classification', () => {
  type Case = [string, string, Record<string, unknown>, 'ignored' | 'expected' | 'silent' | 'notice' | 'taken'];
  const cases: Case[] = [
    ['lost while connecting', 'connecting', { state: 'lost', reason: 'link_lost', expected: false }, 'ignored'],
    ['closed without a session', 'none', { state: 'closed' }, 'ignored'],
    ['lost after expectDisconnect', 'expecting', { state: 'lost', reason: 'link_lost', expected: false }, 'expected'],
    ['lost with expected true', 'ready', { state: 'lost', reason: 'x', expected: true }, 'expected'],
    ['lost during an update', 'upgrade', { state: 'lost', reason: 'link_lost', expected: false }, 'silent'],
    ['lost while leased', 'leased', { state: 'lost', reason: 'link_lost', expected: false }, 'silent'],
    ['lost unexpectedly', 'ready', { state: 'lost', reason: 'link_lost', expected: false }, 'notice'],
    ['closed unexpectedly', 'ready', { state: 'closed' }, 'notice'],
    ['reconnecting with a session', 'ready', { state: 'reconnecting' }, 'taken'],
    ['handshaking while connecting', 'connecting', { state: 'handshaking' }, 'ignored'],
    ['ready without a session', 'none', { state: 'ready' }, 'ignored']
  ];

  it.each(cases)('%s', async (_name, context, event, outcome) => {
    const notices: unknown[] = [];
    const ended: boolean[] = [];
    S.session.onUnexpectedDisconnect((n) => notices.push(n));
    S.session.onEnded((e) => ended.push(e));
    if (context === 'connecting') {
      shell.hold('connect');
      void S.session.connect('a1b2c3d4e5f6', 'Tovra HQZ70.3');
      await flush();
    } else if (context !== 'none') {
      await connected();
      if (context === 'expecting') S.session.expectDisconnect();
      if (context === 'upgrade') S.session.setUpgradeGuard(() => true);
      if (context === 'leased') status('leased');
    }
    const before = get(S.status);
    shell.emit('session://status', { sessionId: 1, deviceId: 'a1b2c3d4e5f6', ...event });
    switch (outcome) {
      case 'ignored':
        expect(get(S.status)).toEqual(before);
        expect(ended).toEqual([]);
        break;
      case 'taken':
        expect(get(S.status)?.state).toBe(event.state);
        expect(get(S.snapshot)).not.toBeNull();
        break;
      case 'expected':
      case 'silent':
        expect(get(S.snapshot)).toBeNull();
        expect(get(S.notice)).toBeNull();
        expect(notices).toEqual([]);
        expect(ended).toEqual([outcome === 'expected']);
        break;
      case 'notice': {
        const n = {
          reason: 'device_disconnected',
          detail: event.state === 'lost' ? 'link_lost' : 'closed',
          deviceName: 'Tovra HQZ70.3'
        };
        expect(get(S.notice)).toEqual(n);
        expect(notices).toEqual([n]);
        expect(ended).toEqual([false]);
        // a second end changes nothing
        status('closed');
        expect(ended).toEqual([false]);
        break;
      }
    }
  });
});

describe('connect and disconnect', () => {
  it('a disconnect during a connect wins over the late answer', async () => {
    const pending = shell.hold('connect');
    const result = S.session.connect('a1b2c3d4e5f6', 'Tovra HQZ70.3');
    await flush();
    expect(get(S.connecting)).toBe(true);
    const done = S.session.disconnect();
    expect(get(S.connecting)).toBe(false);
    await done;
    pending.resolve(headsetSnapshot());
    expect(await result).toBe(false);
    expect(get(S.snapshot)).toBeNull();
    expect(get(S.connecting)).toBe(false);
    expect(get(S.status)).toEqual({ state: 'closed' });
  });

  it('a failed connect keeps its error and returns to no session', async () => {
    shell.handle('connect', () => Promise.reject({ code: 'device_unreachable', detail: 'x' }));
    expect(await S.session.connect('a1b2c3d4e5f6', 'n')).toBe(false);
    expect(get(S.connectError)).toEqual({ code: 'device_unreachable', detail: 'x' });
    expect([get(S.status), get(S.snapshot), get(S.connecting)]).toEqual([null, null, false]);
  });

  it('keeps a snapshot event of the connecting headset and drops others', async () => {
    const pending = shell.hold('connect');
    const result = S.session.connect('a1b2c3d4e5f6', 'n');
    await flush();
    shell.emit('device://snapshot', headsetSnapshot({ deviceId: '001122334455' }));
    expect(get(S.snapshot)).toBeNull();
    const early = headsetSnapshot({ livePolling: true });
    shell.emit('device://snapshot', early);
    pending.resolve(headsetSnapshot());
    expect(await result).toBe(true);
    expect(get(S.snapshot)).toBe(early);
    shell.emit('device://snapshot', headsetSnapshot({ deviceId: '001122334455' }));
    expect(get(S.snapshot)).toBe(early);
  });

  it('applies slice updates and hands every update to the listeners', async () => {
    await connected();
    const seen: string[] = [];
    S.session.onUpdate((u) => seen.push(u.type));
    const before = get(S.snapshot);
    shell.emit('device://update', { type: 'nameChangeResult', data: { success: true } });
    expect(get(S.snapshot)).toBe(before);
    shell.emit('device://update', { type: 'battery', data: { percent: 5 } });
    expect(get(S.snapshot)?.state.battery).toEqual({ percent: 5 });
    expect(get(S.snapshot)?.state.anc).toBe(before?.state.anc);
    expect(seen).toEqual(['nameChangeResult', 'battery']);
  });

  it('refuses a switch to the headset in use, while leased or while an update runs', async () => {
    await connected();
    expect(await S.session.switchTo('a1b2c3d4e5f6', 'same')).toBe(false);
    status('leased');
    expect(await S.session.switchTo('001122334455', 'other')).toBe(false);
    status('ready');
    S.session.setUpgradeGuard(() => true);
    expect(await S.session.switchTo('001122334455', 'other')).toBe(false);
    expect(shell.callsOf('connect')).toHaveLength(1);
    S.session.setUpgradeGuard(() => false);
    shell.handle('connect', () => Promise.reject({ code: 'link_lost', detail: null }));
    const errors: unknown[] = [];
    expect(await S.session.switchTo('001122334455', 'other', (e) => errors.push(e))).toBe(false);
    expect(errors).toEqual([{ code: 'link_lost', detail: null }]);
    expect(get(S.switchingTo)).toBeNull();
  });

  it('takes a running headset update as the upgrade guard', async () => {
    const U = await import('$lib/stores/upgrade');
    await connected();
    U.phase.set('awaiting-confirm');
    expect(await S.session.switchTo('001122334455', 'other')).toBe(false);
    status('lost', { reason: 'link_lost', expected: false });
    expect(get(S.notice)).toBeNull();
    expect(get(S.snapshot)).toBeNull();
  });
});

describe('search', () => {
  let D: typeof import('$lib/stores/discovery');
  beforeEach(async () => {
    D = await import('$lib/stores/discovery');
  });
  const dev = (id: string, name: string, paired: boolean, connected: boolean, dongle = false) => ({
    id,
    name,
    paired,
    connected,
    dongle
  });

  it('shares one discover call and orders connected, paired, then the rest by name', async () => {
    const pending = shell.hold('discover');
    const a = D.discovery.scan();
    const b = D.discovery.scan();
    expect(a).toBe(b);
    await flush();
    shell.emit('discovery://found', { devices: [dev('3', 'Zed', true, false)], scanning: true });
    expect(get(D.discovery.devices).map((d) => d.id)).toEqual(['3']);
    expect(get(D.discovery.scanningMore)).toBe(true);
    pending.resolve([
      dev('1', 'beta', false, false),
      dev('2', 'Alpha', false, false),
      dev('3', 'Zed', true, false),
      dev('4', 'Ö', true, true)
    ]);
    await a;
    expect(shell.callsOf('discover')).toHaveLength(1);
    expect(get(D.discovery.devices).map((d) => d.id)).toEqual(['4', '3', '2', '1']);
    expect([get(D.discovery.scanning), get(D.discovery.scanningMore)]).toEqual([false, false]);
  });

  it('merges the dongle route', () => {
    const bt = (connected: boolean) => dev('a1b2c3d4e5f6', 'HQZ70.3', true, connected);
    const route = { id: 'dongle:0a0b', name: 'Via dongle', address: 'A1:B2:C3:D4:E5:F6' };
    expect(D.mergeDongleRoute([bt(true)], route).map((d) => d.id)).toEqual(['a1b2c3d4e5f6']);
    expect(D.mergeDongleRoute([bt(false)], route)).toEqual([
      { id: 'dongle:0a0b', name: 'Via dongle', paired: true, connected: true, dongle: true }
    ]);
    expect(
      D.mergeDongleRoute([bt(false), { ...route, paired: true, connected: true, dongle: true }], null).map((d) => d.id)
    ).toEqual(['a1b2c3d4e5f6']);
  });

  it('marks a paired record and keeps the pairing error', async () => {
    shell.handle('discover', () => [dev('1', 'A', false, false), dev('2', 'B', true, false)]);
    await D.discovery.scan();
    expect(await D.discovery.pair('1')).toBe(true);
    expect(get(D.discovery.devices).map((d) => [d.id, d.paired])).toEqual([
      ['1', true],
      ['2', true]
    ]);
    shell.handle('pair', () => Promise.reject({ code: 'device_not_discovered', detail: null }));
    expect(await D.discovery.pair('2')).toBe(false);
    expect(get(D.discovery.pairError)?.code).toBe('device_not_discovered');
    expect(get(D.discovery.pairingId)).toBeNull();
  });
});

describe('connected headsets', () => {
  it('matches the in-use record directly or through the dongle peer, and finds duplicate names', async () => {
    const C = await import('$lib/stores/connected');
    const rec = (id: string, dongle = false) => ({ id, name: 'x', paired: true, connected: true, dongle });
    expect(C.isInUse(rec('a1b2c3d4e5f6'), 'a1b2c3d4e5f6', null)).toBe(true);
    expect(C.isInUse(rec('a1b2c3d4e5f6'), 'dongle:01', 'A1-B2-C3-D4-E5-F6')).toBe(true);
    expect(C.isInUse(rec('000000000000'), 'dongle:01', '00:00:00:00:00:00')).toBe(false);
    expect(C.isInUse(rec('dongle:02', true), 'dongle:01', 'a1b2c3d4e5f6')).toBe(false);
    expect(C.isInUse(rec('a1b2c3d4e5f6'), null, null)).toBe(false);
    expect(C.hasDuplicateNames([{ name: ' My  Phones ' }, { name: 'my phones' }])).toBe(true);
    expect(C.hasDuplicateNames([{ name: '' }, { name: ' ' }, { name: 'a' }])).toBe(false);
  });

  it('keeps the old list when a refresh fails and shares a running refresh', async () => {
    const C = await import('$lib/stores/connected');
    shell.handle('connected_headsets', () => [{ id: '1', name: 'A', paired: true, connected: true, dongle: false }]);
    await Promise.all([C.connectedHeadsets.refresh(), C.connectedHeadsets.refresh()]);
    expect(shell.callsOf('connected_headsets')).toHaveLength(1);
    shell.handle('connected_headsets', () => Promise.reject({ code: 'internal', detail: null }));
    await C.connectedHeadsets.refresh();
    expect(get(C.connectedHeadsets.list).map((d) => d.id)).toEqual(['1']);
  });
});
