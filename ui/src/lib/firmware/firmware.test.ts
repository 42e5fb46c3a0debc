// @vitest-environment jsdom
// The headset update flow, the notice store and the update state over the real bridge and a
// scripted shell, and the texts of the update screens.
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { flush, headsetSnapshot, installShell, type TestShell } from '$lib/headset/test-shell';
import type { BranchInfo } from '$lib/stores/firmware';
import { translatorFor } from '$lib/i18n';
import { digestPrefix, failureMessage, megabytes, sendLogMessage, stageKey, timeLeft } from './texts';

let shell: TestShell;
let S: typeof import('$lib/stores/session');
let F: typeof import('$lib/stores/firmware');
let U: typeof import('$lib/stores/upgrade');
let D: typeof import('$lib/stores/dongle');
let T: typeof import('$lib/bridge/toasts');
let Scr: typeof import('$lib/stores/screen');
let flow: (typeof import('./flow'))['flow'];
let notice: (typeof import('./notice'))['fwNotice'];

const branch = (id: string, latest_version: string): BranchInfo => ({
  id,
  name: id,
  description: '',
  description_fi: '',
  description_de: '',
  latest_version,
  firmware_path: `${id}.bin`
});

beforeEach(async () => {
  vi.resetModules();
  globalThis.localStorage?.clear?.();
  shell = installShell();
  S = await import('$lib/stores/session');
  F = await import('$lib/stores/firmware');
  U = await import('$lib/stores/upgrade');
  D = await import('$lib/stores/dongle');
  T = await import('$lib/bridge/toasts');
  Scr = await import('$lib/stores/screen');
  flow = (await import('./flow')).flow;
  notice = (await import('./notice')).fwNotice;
  await U.listen();
});

async function connect(battery: number | null = 80, version = '1.2.3', id = 'a1b2c3d4e5f6') {
  const snap = headsetSnapshot({ deviceId: id }, { battery: battery === null ? null : { percent: battery } });
  snap.state.info.firmwareVersion = version;
  shell.handle('connect', () => snap);
  expect(await S.session.connect(id, snap.btName)).toBe(true);
}

function answerCheck(...branches: BranchInfo[]) {
  shell.handle('check_firmware', () => ({ branches, update_available: true, current_version: '1.2.3' }));
}

const toastKeys = () => get(T.toasts.items).map((t) => `${t.kind}:${t.key}`);

function behindDongle(route: 'le' | 'classic', upgrade: boolean) {
  D.dongle.list.set([
    {
      deviceId: 'usb-1',
      product: 'dongle',
      firmware: { kind: 'unknown' },
      control: true,
      tunnel: true,
      live: { controlTarget: { route, available: true, reason: null, upgrade, address: null } } as never
    }
  ]);
}

describe('flow start', () => {
  it.each([
    [24, false],
    [25, true],
    [null, true]
  ])('battery %s: check runs %s', async (battery, runs) => {
    await connect(battery);
    answerCheck(branch('stable', '2.0.0'));
    await flow.start();
    expect(shell.callsOf('check_firmware')).toHaveLength(runs ? 1 : 0);
    expect(toastKeys().includes('info:toast_battery_too_low')).toBe(!runs);
    expect(get(flow.prep)?.id ?? null).toBe(runs ? 'stable' : null);
  });

  it('goes by the branches: up to date, straight to preparation, or the picker', async () => {
    await connect(80, '1.2.3');
    answerCheck(branch('stable', '1.2.3'));
    await flow.start();
    expect(toastKeys()).toContain('info:status_firmware_up_to_date');
    expect([get(flow.active), get(flow.picker), get(flow.prep)]).toEqual([false, null, null]);

    // one other branch, even an older one, is offered directly
    answerCheck(branch('old', '1.0.0'));
    await flow.start();
    expect(get(flow.prep)?.id).toBe('old');
    expect(get(flow.active)).toBe(true);
    flow.abandon();

    answerCheck(branch('stable', '1.2.3'), branch('beta', '1.3.0'));
    await flow.start();
    expect(get(flow.picker)?.map((b) => b.id)).toEqual(['stable', 'beta']);
    flow.choose(get(flow.picker)![1]);
    expect([get(flow.picker), get(flow.prep)?.id]).toEqual([null, 'beta']);
  });

  it('shows a failed check as an error toast and ends inactive', async () => {
    await connect();
    shell.handle('check_firmware', () => Promise.reject({ code: 'firmware_check_failed', detail: 'offline' }));
    await flow.start();
    expect(toastKeys()).toContain('error:err.firmware_check_failed');
    expect(get(flow.active)).toBe(false);
  });

  it('follows the dongle: its block, the required and the recommended LE advice', async () => {
    await connect(80, '1.2.3', 'dongle:usb-1');
    answerCheck(branch('stable', '2.0.0'));

    behindDongle('classic', false);
    await flow.start();
    expect(toastKeys()).toContain('info:device.updateNotOverRoute');
    expect(get(flow.leRoute)).toBe(null);

    behindDongle('le', false);
    await flow.start();
    expect(get(flow.leRoute)).toBe('required');

    behindDongle('le', true);
    await flow.start();
    expect(get(flow.leRoute)).toBe('recommended');
    expect(shell.callsOf('check_firmware')).toHaveLength(0);

    // "Update over LE Audio"
    await flow.start(true);
    expect(get(flow.leRoute)).toBe(null);
    expect(get(flow.prep)?.id).toBe('stable');
  });

  it('abandons what it had open when the session ends', async () => {
    await connect();
    answerCheck(branch('a', '2.0.0'), branch('b', '3.0.0'));
    await flow.start();
    expect(get(flow.picker)).not.toBe(null);
    await S.session.disconnect();
    expect([get(flow.picker), get(flow.active)]).toEqual([null, false]);
  });
});

describe('install and retry', () => {
  it('installs a branch; a failed start ends on the failure with its text, and Try again checks again', async () => {
    await connect();
    answerCheck(branch('stable', '2.0.0'));
    shell.handle('start_upgrade', () => Promise.reject({ code: 'unknown_branch', detail: null }));
    await flow.start();
    flow.install();
    expect(get(Scr.step)).toBe('updating');
    expect(get(U.targetVersion)).toBe('2.0.0');
    expect(get(flow.active)).toBe(false);
    await flush();
    expect(shell.callsOf('start_upgrade')).toEqual([{ branch_id: 'stable' }]);
    expect(get(U.phase)).toBe('error');
    expect(failureMessage(get(U.startError), get(U.upgradeError), translatorFor('en')).message).toBe(
      "That firmware version isn't available any more. Check again and pick another one."
    );
    flow.retry();
    await flush();
    expect(shell.callsOf('check_firmware')).toHaveLength(2);
    expect(get(flow.prep)?.id).toBe('stable');
  });

  it('stages a file once; Try again offers the same file without sending it again', async () => {
    await connect();
    shell.handle('stage_firmware_file', () => ({ size: 1234567, sha256: 'ab'.repeat(32), variant: 'hqz70' }));
    shell.handle('start_upgrade', () => Promise.reject({ code: 'negotiation_failed', detail: null }));
    const bytes = new Uint8Array([1, 2, 3, 4]);
    await flow.startFile({ name: 'fw.bin', arrayBuffer: async () => bytes.buffer });
    expect(shell.callsOf('stage_firmware_file')).toHaveLength(1);
    expect(Array.from(shell.callsOf('stage_firmware_file')[0] as Uint8Array)).toEqual([1, 2, 3, 4]);
    expect(get(flow.fileConfirm)).toEqual({ name: 'fw.bin', size: 1234567, sha256: 'ab'.repeat(32), variant: 'hqz70' });
    flow.confirmFile();
    flow.install();
    await flush();
    expect(shell.callsOf('start_upgrade')).toEqual([{ branch_id: 'file' }]);
    expect(get(U.targetVersion)).toBe('');
    expect(get(U.phase)).toBe('error');
    flow.retry();
    expect(get(flow.prepFile)?.name).toBe('fw.bin');
    expect(shell.callsOf('stage_firmware_file')).toHaveLength(1);
    expect(shell.callsOf('check_firmware')).toHaveLength(0);
  });

  it('refuses a file the dongle cannot carry, and shows a staging failure', async () => {
    await connect(80, '1.2.3', 'dongle:usb-1');
    behindDongle('le', false);
    const file = { name: 'x.bin', arrayBuffer: async () => new ArrayBuffer(2) };
    await flow.startFile(file);
    expect(get(flow.leRoute)).toBe(null);
    expect(toastKeys()).toContain('info:device.updateNotOverRoute');
    behindDongle('classic', true);
    shell.handle('stage_firmware_file', () => Promise.reject({ code: 'firmware_file_invalid', detail: null }));
    await flow.startFile(file);
    expect(toastKeys()).toContain('error:err.firmware_file_invalid');
    expect(get(flow.active)).toBe(false);
  });
});

describe('update state', () => {
  const progress = (percent: number) => shell.emit('upgrade://progress', { bytes_sent: 0, total: 0, percent });

  it('keeps the larger percent except right after reconnecting', () => {
    progress(60);
    progress(40);
    expect(get(U.percent)).toBe(60);
    shell.emit('upgrade://phase', { stage: 'reconnecting' });
    progress(40);
    expect([get(U.percent), get(U.stage)]).toEqual([40, 'transferring']);
    progress(30);
    expect(get(U.percent)).toBe(40);
  });

  it('follows the last event or action whatever the phase before', async () => {
    const seen: string[] = [];
    const steps: [() => unknown, string][] = [
      [() => shell.emit('upgrade://state', { state: 'done' }), 'completed'],
      [() => progress(5), 'running'],
      [() => shell.emit('upgrade://confirm', { kind: 'battery_low' }), 'awaiting-confirm'],
      [() => shell.emit('upgrade://phase', { stage: 'rebooting' }), 'running'],
      [() => shell.emit('upgrade://error', { reason: 'link_lost', detail: null }), 'error'],
      [() => U.reset(), 'idle'],
      [() => U.start('stable'), 'running']
    ];
    for (const [act, phase] of steps) {
      act();
      seen.push(get(U.phase));
      expect(get(U.phase)).toBe(phase);
    }
    await flush();
    // the start answered: the stage moves on from "download"
    expect(get(U.stage)).toBe('transferring');
    expect(get(U.upgradeActive)).toBe(true);
  });

  it('refreshes the snapshot when the update completes', async () => {
    await connect();
    shell.handle('get_device_snapshot', () => {
      const s = headsetSnapshot();
      s.state.info.firmwareVersion = '2.0.0';
      return s;
    });
    shell.emit('upgrade://state', { state: 'completed' });
    await flush();
    expect(get(S.deviceInfo)?.fw_version).toBe('2.0.0');
  });

  it('cancels when the battery question is answered with Cancel', async () => {
    shell.emit('upgrade://confirm', { kind: 'battery_low' });
    await U.answer('battery_low', false);
    expect(shell.callsOf('abort')).toHaveLength(1);
    expect(shell.callsOf('confirm')).toHaveLength(0);
    shell.emit('upgrade://error', { reason: 'user_aborted', detail: null });
    expect([get(U.phase), get(U.upgradeError)?.reason, get(U.cancelling)]).toEqual(['error', 'user_aborted', false]);
  });

  describe('a refused abort', () => {
    it('counts "no_upgrade_running" as cancelled', async () => {
      progress(10);
      shell.handle('abort', () => Promise.reject({ code: 'no_upgrade_running', detail: null }));
      await U.abort();
      expect([get(U.phase), get(U.upgradeError)?.reason, get(U.cancelling)]).toEqual(['error', 'user_aborted', false]);
    });

    it('leaves the update running on any other refusal, with a toast', async () => {
      progress(10);
      shell.handle('abort', () => Promise.reject({ code: 'internal', detail: 'busy' }));
      await U.abort();
      expect([get(U.phase), get(U.upgradeActive), get(U.upgradeError), get(U.cancelling)]).toEqual([
        'running',
        true,
        null,
        false
      ]);
      expect(toastKeys()).toContain('error:err.internal');
    });

    it.each([
      ['completion', () => shell.emit('upgrade://state', { state: 'done' }), 'completed', null],
      ['failure', () => shell.emit('upgrade://error', { reason: 'link_lost', detail: null }), 'error', 'link_lost']
    ])('keeps a %s that arrived first', async (_n, outcome, phase, reason) => {
      progress(10);
      const held = shell.hold('abort');
      const aborting = U.abort();
      await flush();
      outcome();
      held.reject({ code: 'no_upgrade_running', detail: null });
      await aborting;
      expect([get(U.phase), get(U.upgradeError)?.reason ?? null]).toEqual([phase, reason]);
    });
  });
});

describe('offer and notice', () => {
  it('offers only a strictly greater version', () => {
    const answer = (current: string, ...b: BranchInfo[]) => ({
      branches: b,
      update_available: true,
      current_version: current
    });
    expect(F.makeOffer(answer('1.9.5', branch('s', '1.10.0'))).target?.id).toBe('s');
    expect(F.makeOffer(answer('1.10.0', branch('s', '1.10.0'))).target).toBe(null);
    expect(F.makeOffer(answer('1.10.0', branch('s', '1.9.5'))).target).toBe(null);
  });

  it('remembers the version told about per headset, in storage; a newer version is new again', async () => {
    expect(notice.seen('h1', '2.0.0')).toBe(false);
    notice.markSeen('h1', '2.0.0');
    expect([notice.seen('h1', '2.0.0'), notice.seen('h2', '2.0.0'), notice.seen('h1', '2.1.0')]).toEqual([
      true,
      false,
      false
    ]);
    // a new page load reads it back
    vi.resetModules();
    installShell();
    const again = (await import('./notice')).fwNotice;
    expect(again.seen('h1', '2.0.0')).toBe(true);
  });

  it('reads unreadable storage as empty', async () => {
    for (const text of ['not json', '[1]', '"x"', 'null']) {
      localStorage.setItem('tovra.fwNotice.seen', text);
      vi.resetModules();
      installShell();
      const fresh = (await import('./notice')).fwNotice;
      expect(get(fresh.seenVersions)).toEqual({});
    }
  });

  it('checks automatically once per headset and version, and again after a new version or session', async () => {
    await connect(80, '1.2.3');
    answerCheck(branch('stable', '2.0.0'));
    notice.autoCheck();
    await flush();
    notice.autoCheck();
    await flush();
    expect(shell.callsOf('check_firmware')).toHaveLength(1);
    shell.emit('device://update', { type: 'info', data: { firmwareVersion: '2.0.0' } });
    notice.autoCheck();
    await flush();
    expect(shell.callsOf('check_firmware')).toHaveLength(2);
    await S.session.disconnect();
    await connect(80, '2.0.0');
    notice.autoCheck();
    await flush();
    expect(shell.callsOf('check_firmware')).toHaveLength(3);
  });
});

describe('quiet condition', () => {
  it('holds with a snapshot and nothing else going on, and each input breaks it', async () => {
    const Q = await import('$lib/stores/quiet');
    const G = await import('$lib/stores/guard');
    const A = await import('./active');
    expect(get(Q.quiet)).toBe(false);
    await connect();
    expect(get(Q.quiet)).toBe(true);
    const breakers: [string, () => void, () => void][] = [
      ['a dialog', () => G.modalCount.set(1), () => G.modalCount.set(0)],
      ['the disconnect question', () => Q.disconnectConfirmOpen.set(true), () => Q.disconnectConfirmOpen.set(false)],
      ['the flow', () => A.flowActive.set(true), () => A.flowActive.set(false)],
      ['a held notice', () => A.noticeHeld.set(true), () => A.noticeHeld.set(false)],
      [
        'a dongle update',
        () => D.dongle.update.set({ stage: 'running', phase: 'x', pct: 1, target: null }),
        () => D.dongle.update.set({ stage: 'idle' })
      ],
      [
        'the firmware gate',
        () => S.snapshot.update((s) => s && { ...s, firmwareGate: { blocked: true, minimum: '9.0.0' } }),
        () => S.snapshot.update((s) => s && { ...s, firmwareGate: { blocked: false } })
      ]
    ];
    for (const [name, on, off] of breakers) {
      on();
      expect(get(Q.quiet), name).toBe(false);
      off();
      expect(get(Q.quiet), name).toBe(true);
    }
  });
});

describe('screen texts', () => {
  const en = translatorFor('en');

  it('labels the stages', () => {
    expect(
      ['transferring', 'download', 'rebooting', 'reconnecting', 'committing', 'validating'].map((s) => {
        const k = stageKey(s);
        return k ? en(k) : null;
      })
    ).toEqual([
      'Transferring',
      'Downloading firmware',
      'Restarting the headphones…',
      'Reconnecting…',
      'Finishing up…',
      null
    ]);
  });

  it.each([
    ['below 8 %', 'transferring', 7, 30, null],
    ['not transferring', 'rebooting', 50, 100, null],
    ['at 8 %', 'transferring', 8, 30, 'about 6 min left'],
    ['just under a minute', 'transferring', 50, 59.9, 'less than a minute left'],
    ['a minute', 'transferring', 50, 60, 'about 1 min left'],
    ['just over a minute', 'transferring', 50, 61, 'about 2 min left']
  ])('time left %s', (_n, stage, percent, elapsedS, text) => {
    const t0 = 1_000_000;
    const left = timeLeft(stage, percent, t0, t0 + elapsedS * 1000);
    expect(left ? en(left.key, left.params) : null).toBe(text);
    expect(timeLeft(stage, percent, null, t0)).toBe(null);
  });

  it.each([
    [null, null, 'err.dfu.unknown'],
    [null, 'device_timeout', 'err.dfu.range'],
    [null, 'reconnect_failed', 'err.dfu.range'],
    [null, 'board_not_ready', 'err.dfu.rejected'],
    [null, 'unsupported_protocol_version', 'err.dfu.rejected'],
    [null, 'internal', 'err.dfu.internal'],
    [null, 'user_aborted', 'err.dfu.cancelled'],
    [null, 'something_new', 'err.dfu.unknown'],
    ['dongle_lease_call: busy', null, 'err.dongle_lease_call'],
    ['not_a_known_code: x', null, 'err.generic']
  ])('failure message: start %s, reason %s', (startError, reason, key) => {
    const failure = reason ? { reason, detail: null } : null;
    expect(failureMessage(startError, failure, en).message).toBe(en(key));
  });

  it('writes the send-log lines with a dash for empty values', () => {
    expect(
      sendLogMessage({
        headset: 'Tovra HQZ70.3',
        firmware: '1.2.3',
        target: '2.0.0',
        failure: { reason: 'link_lost', detail: 'timeout' },
        startError: null
      })
    ).toBe(
      '\n\n---\nDevice info:\nHeadset: Tovra HQZ70.3\nFirmware: 1.2.3\nUpdate to: 2.0.0\nFailure: link_lost (timeout)'
    );
    expect(sendLogMessage({ headset: null, firmware: '', target: '', failure: null, startError: null })).toBe(
      '\n\n---\nDevice info:\nHeadset: —\nFirmware: —\nUpdate to: —\nFailure: —'
    );
    expect(
      sendLogMessage({ headset: 'h', firmware: '1', target: '', failure: null, startError: 'unknown_branch' })
    ).toContain('Failure: unknown_branch');
  });

  it('sizes a file per language and keeps 12 digest digits', () => {
    expect(['en', 'fi', 'de'].map((l) => megabytes(1_234_567, l))).toEqual(['1.2', '1,2', '1,2']);
    expect(megabytes(3_000_000, 'en')).toBe('3');
    expect(digestPrefix('0123456789abcdef'.repeat(4))).toBe('0123456789ab');
  });
});

describe('dialogs', () => {
  async function mounted<P extends Record<string, unknown>>(path: string, props: P) {
    const svelte = await import('svelte');
    const component = (await import(/* @vite-ignore */ path)).default;
    const app = svelte.mount(component, { target: document.body, props });
    svelte.flushSync();
    return { app, unmount: () => svelte.unmount(app), flushSync: svelte.flushSync };
  }

  it.each([
    ['en', '1.2 MB'],
    ['fi', '1,2 Mt'],
    ['de', '1,2 MB']
  ])('the file dialog in %s: name, size and digest prefix, as text', async (lang, size) => {
    (await import('$lib/stores/locale')).locale.set(lang as 'en');
    const file = { name: '<b>fw</b>.bin', size: 1_234_567, sha256: 'f00d'.repeat(16), variant: 'x' };
    const calls: string[] = [];
    const m = await mounted('./FileDialog.svelte', {
      file,
      caption: 'Tovra HQZ70.3',
      oncancel: () => calls.push('cancel'),
      oncontinue: () => calls.push('continue')
    });
    expect(document.querySelector('[data-field="file-name"]')!.textContent).toBe('<b>fw</b>.bin');
    const facts = document.querySelector('[data-field="file-facts"]')!;
    expect(facts.textContent).toBe(`${size} · SHA-256 f00df00df00d`);
    expect(facts.getAttribute('title')).toBe(file.sha256);
    document.querySelector<HTMLButtonElement>('[data-action="continue"]')!.click();
    expect(calls).toEqual(['continue']);
    m.unmount();
    document.body.innerHTML = '';
  });

  it('the gate dialog: its versions, a dash for unknown ones, and Update now off while checking', async () => {
    const calls: string[] = [];
    const props = {
      caption: 'Tovra HQZ70.3',
      current: '1.0.0',
      minimum: null as string | null,
      checking: true,
      ondisconnect: () => calls.push('disconnect'),
      onupdate: () => calls.push('update')
    };
    const m = await mounted('./GateDialog.svelte', props);
    const text = document.querySelector('.surface')!.textContent!;
    expect(text).toContain('These headphones run firmware 1.0.0. Version — or newer is needed to use the app.');
    expect(document.querySelector('[role="alertdialog"]')).not.toBe(null);
    const update = document.querySelector<HTMLButtonElement>('[data-action="update"]')!;
    expect(update.disabled).toBe(true);
    document.querySelector<HTMLButtonElement>('[data-action="disconnect"]')!.click();
    expect(calls).toEqual(['disconnect']);
    m.unmount();
    await mounted('./GateDialog.svelte', { ...props, minimum: '1.4.0', checking: false });
    expect(document.querySelector('.surface')!.textContent).toContain('Version 1.4.0 or newer');
    document.querySelector<HTMLButtonElement>('[data-action="update"]')!.click();
    expect(calls).toEqual(['disconnect', 'update']);
    document.body.innerHTML = '';
  });
});
