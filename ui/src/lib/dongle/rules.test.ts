// The dongle screens' rules: what the section, its update page and its about dialog derive from
// the dongle's live and update records.
import { describe, expect, it } from 'vitest';
import { translatorFor, type Translate } from '$lib/i18n';
import type { DongleLive, DongleSummary } from '$lib/stores/dongle';
import * as R from './rules';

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

describe('dongle screen rules', () => {
  const tr = (k: string, p?: Record<string, unknown>) => (p ? `<${k} ${JSON.stringify(p)}>` : `<${k}>`);

  it.each([
    ['no lock', {}, [false, false, false], false],
    [
      'warn: a call on a dongle that may switch',
      { call: true, canSetModeDuringCall: true },
      [false, false, true],
      false
    ],
    ['lock: a call on a dongle that may not', { call: true }, [true, true, true], true],
    ['cannot set modes', { canSetMode: false }, [true, true, true], true],
    ['asked for games, not there yet', { requestedMode: 'gaming' }, [true, true, true], true],
    ['asked for music and transitioning', { requestedMode: 'hq', transitioning: true }, [true, true, true], true],
    ['asked for music and there', { requestedMode: 'hq' }, [false, false, false], false],
    ['broadcasting: the policy is fixed', { mode: 'broadcast' }, [false, false, false], true]
  ] as const)('tiles and policy: %s', (_n, overrides, tiles, policy) => {
    const live = liveRecord(overrides as Partial<DongleLive>);
    expect(R.MODES.map((m) => R.tileDisabled(m, live, false))).toEqual(tiles);
    expect(R.policyDisabled(live, false)).toBe(policy);
  });

  it('a busy store disables the card and counts as changing', () => {
    expect(R.modeChanging(liveRecord(), true)).toBe(true);
    expect(R.modeCardDisabled(liveRecord(), true)).toBe(true);
  });

  it.each([
    ['the current mode', 'hq', {}, 'nothing'],
    ['Auracast under Classic', 'broadcast', { transportPolicy: 'classic' }, 'broadcast-dialog'],
    ['Auracast under Automatic', 'broadcast', {}, 'send'],
    ['games', 'gaming', { transportPolicy: 'classic' }, 'send']
  ] as const)('choosing %s', (_n, mode, overrides, choice) => {
    expect(R.chooseMode(mode, liveRecord(overrides as Partial<DongleLive>))).toBe(choice);
  });

  it.each([
    ['lock during a call', { call: true }, 'dongle.callLock', false],
    ['lock by the microphone', { usbMicrophone: true }, 'dongle.micLock', false],
    ['warn during a call', { call: true, canSetModeDuringCall: true }, 'dongle.callWarn', false],
    ['warn by the microphone', { usbMicrophone: true, canSetModeDuringCall: true }, 'dongle.micWarn', false],
    ['music on LC3', { activeTransport: 'le', codec: 'lc3' }, 'dongle.musicOnLc3', true],
    ['idle broadcast', { mode: 'broadcast' }, 'dongle.broadcastIdle', false],
    ['broadcasting', { mode: 'broadcast', broadcastStreaming: true }, 'dongle.modeHelp.broadcast', false],
    ['games', { mode: 'gaming' }, 'dongle.modeHelp.gaming', false]
  ] as const)('mode note: %s', (_n, overrides, key, useClassic) => {
    expect(R.modeNote(liveRecord(overrides as Partial<DongleLive>), false)).toEqual({ key, useClassic });
  });

  it('no note without a mode, and no LC3 hint while changing', () => {
    expect(R.modeNote(liveRecord({ mode: null }), false)).toBeNull();
    expect(R.modeNote(liveRecord({ activeTransport: 'le', codec: 'lc3' }), true)?.key).toBe('dongle.modeHelp.hq');
  });

  const peer = (p: object = {}) => ({
    connected: true,
    name: 'Tovra HQZ70.3',
    address: 'A1:B2:C3:D4:E5:F6',
    activeTransport: 'le',
    tovra: true,
    ...p
  });

  it.each([
    ['no live record', null, false, '<dongle.noHeadset>'],
    ['pairing', { pairing: true, peer: peer() }, false, '<dongle.headsetSearching>'],
    ['connecting', { connection: 'connecting' }, false, '<dongle.headsetConnecting>'],
    ['no peer', {}, false, '<dongle.noHeadset>'],
    ['peer gone', { peer: peer({ connected: false }) }, false, '<dongle.noHeadset>'],
    ['open here', { peer: peer() }, true, 'Tovra HQZ70.3 · <dongle.headsetOpen>'],
    ['over LE', { peer: peer() }, false, 'Tovra HQZ70.3 · <dongle.link.le>'],
    [
      'in a call, unnamed',
      { peer: peer({ name: null, tovra: false, activeTransport: 'classic_voice' }) },
      false,
      '<dongle.headsetUnnamed> · <dongle.link.classic_voice>'
    ],
    ['no link', { peer: peer({ activeTransport: 'none' }) }, false, 'Tovra HQZ70.3']
  ] as const)('headset line: %s', (_n, overrides, here, line) => {
    const live = overrides === null ? null : liveRecord(overrides as Partial<DongleLive>);
    expect(R.headsetLine(live, here, tr)).toBe(line);
  });

  it.each([
    ['over LE with the tunnel', { peer: peer() }, 'dongle.headsetViaClassic'],
    ['over Classic with the tunnel', { peer: peer({ activeTransport: 'classic' }) }, null],
    ['without the tunnel', { tunnel: false, peer: peer({ activeTransport: 'classic' }) }, 'dongle.headsetViaLater'],
    ['with a route', { headsetRoute: `dongle:${ID}`, peer: peer() }, null],
    ['another maker', { peer: peer({ tovra: false }) }, null],
    ['not connected', { peer: peer({ connected: false }) }, null]
  ] as const)('why line: %s', (_n, overrides, key) => {
    expect(R.whyLine(liveRecord(overrides as Partial<DongleLive>))).toBe(key);
  });

  it('about values: codecs filtered, named and de-duplicated; missing values show a dash', () => {
    const s = summary(
      ID,
      liveRecord({
        codecs: ['sbc', 'msbc', 'aptx_adaptive', 'cvsd', 'le_aptx_adaptive', 'lc3', 'swb', 'none', 'unknown']
      })
    );
    expect(R.aboutValues(s, '3.1', tr)).toEqual([
      ['device.fw', '3.1'],
      ['dongle.aboutBuild', '7'],
      ['dongle.aboutChannel', '<dongle.channel.production>'],
      ['dongle.aboutAddress', ID],
      ['dongle.aboutCodecs', 'SBC, aptX Adaptive, LC3'],
      ['dongle.aboutUsb', 'Mosker Dongle']
    ]);
    expect(R.aboutValues({ ...summary(ID, null), product: '' }, null, tr).map(([, v]) => v)).toEqual([
      '<about_unknown>',
      '—',
      '—',
      ID,
      '—',
      '—'
    ]);
  });

  it.each([
    [
      'aptX Adaptive in high quality',
      { codec: 'aptx_adaptive', adaptiveMode: 'hq', radioRateHz: 48000, activeTransport: 'classic' },
      { codec: 'aptX Adaptive', profile: '<dongle.profile.hq>', detail: '48 kHz · <dongle.link.classic>' }
    ],
    [
      'lossless',
      { codec: 'aptx_adaptive', adaptiveMode: 'lossless', usbMicrophone: true },
      { codec: 'aptX Lossless', profile: null, detail: '<dongle.micOn>' }
    ],
    [
      'an unknown adaptive mode',
      { codec: 'aptx_adaptive', adaptiveMode: 'unknown', radioRateHz: 44100 },
      { codec: 'aptX Adaptive', profile: null, detail: '44.1 kHz' }
    ],
    ['no codec', { codec: null, radioRateHz: 48000 }, { codec: '—', profile: null, detail: null }]
  ] as const)('status figures: %s', (_n, overrides, expected) => {
    expect(R.statusFigures(liveRecord(overrides as Partial<DongleLive>), tr)).toMatchObject(expected);
  });

  it('status figures: mode, intent and dashes', () => {
    expect(R.statusFigures(liveRecord({ mode: 'gaming' }), tr)).toMatchObject({
      mode: '<dongle.mode.gaming>',
      intent: '<dongle.intent.gaming>'
    });
    expect(R.statusFigures(liveRecord({ mode: 'broadcast' }), tr).intent).toBeNull();
    expect(R.statusFigures(null, tr)).toEqual({ mode: '—', intent: null, codec: '—', profile: null, detail: null });
  });
});

describe('the dongle update sub-page', () => {
  const en: Translate = translatorFor('en');
  const check = (decision: string, more: object = {}) => ({
    stage: 'checked' as const,
    check: { current: '3.1', latest: '3.2', decision, source: 'bundled', ...more }
  });

  it.each([
    ['idle', { stage: 'idle' }, 'Dongle firmware', null, ['back', 'check']],
    ['checking', { stage: 'checking' }, 'Dongle firmware', 'Checking for updates', []],
    ['an update', check('update'), 'Dongle firmware', 'Version 3.2 is available.', ['cancel', 'start']],
    ['up to date', check('up_to_date'), 'Dongle firmware', 'The dongle is up to date. Version 3.2.', ['back']],
    [
      'up to date without a latest',
      check('up_to_date', { latest: null }),
      'Dongle firmware',
      'The dongle is up to date. Version 3.1.',
      ['back']
    ],
    [
      'up to date with neither',
      check('up_to_date', { latest: null, current: undefined }),
      'Dongle firmware',
      'The dongle is up to date. Version —.',
      ['back']
    ],
    [
      'transferring',
      { stage: 'running', phase: 'transferring', pct: 42, target: '3.2' },
      '42 %',
      'Sending the firmware',
      ['cancel-update']
    ],
    ['done', { stage: 'done', version: '3.2' }, 'Update complete', 'The dongle now runs version 3.2.', ['back']],
    ['done without a version', { stage: 'done', version: null }, 'Update complete', 'The dongle is updated.', ['back']],
    [
      'cancelled',
      { stage: 'failed', reason: 'user_aborted' },
      'Update cancelled',
      'Update cancelled. The dongle keeps its old firmware.',
      ['back', 'check']
    ],
    [
      'failed',
      { stage: 'failed', reason: 'link_timeout' },
      'Update failed',
      'The dongle keeps its old firmware, so nothing broke. Unplug it, plug it back in and try again.',
      ['back', 'check']
    ],
    [
      'a command error',
      { stage: 'error', error: { code: 'no_update_decision', detail: null } },
      'Dongle firmware',
      'Check for the update first.',
      ['back', 'check']
    ],
    [
      'an error without a text',
      { stage: 'error', error: { code: 'weird', detail: null } },
      'Dongle firmware',
      'Something went wrong. Please try again.',
      ['back', 'check']
    ]
  ] as const)('%s', (_n, update, title, text, buttons) => {
    const view = R.updateView(update as never, en);
    expect([view.title, view.text, view.buttons]).toEqual([title, text, buttons]);
  });

  it.each([
    ['unknown_version', { reason: 'unknown_version' }],
    ['fenmor_firmware', { reason: 'fenmor_firmware' }],
    ['test_build_only', { reason: 'test_build_only' }],
    ['no_firmware_available', { reason: 'no_firmware_available' }],
    ['unknown_version', { reason: null }],
    ['unknown_version', {}],
    ['unknown_version', { reason: 'a_new_reason' }]
  ])('not updatable: %s from %j', (key, more) => {
    const view = R.updateView(check('not_updatable', more) as never, en);
    expect(view.text).toBe(en(`dongle.notUpdatable.${key}`));
    expect(view.buttons).toEqual(['back']);
  });

  it('cancel is possible only before the dongle checks the image; the ring follows the phase', () => {
    const running = (phase: string) => R.updateView({ stage: 'running', phase, pct: 30, target: null }, en);
    const phases = ['preparing', 'connecting', 'transferring', 'validating', 'rebooting', 'committing'];
    expect(phases.map((p) => running(p).cancellable)).toEqual([true, true, true, false, false, false]);
    expect(phases.map((p) => running(p).ring)).toEqual(['sweep', 'sweep', 'fill', 'sweep', 'sweep', 'sweep']);
    expect(running('validating').keep).toBe(true);
    expect(R.updateView({ stage: 'done', version: null }, en).ring).toBe('full');
    expect(R.updateView({ stage: 'failed', reason: 'x' }, en).ring).toBe('empty');
  });
});
