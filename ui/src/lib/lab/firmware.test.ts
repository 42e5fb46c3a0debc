// The firmware offer from a check answer, the lab's firmware line, and the check's owner.
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { makeOffer, type BranchInfo } from '$lib/stores/firmware';
import { firmwareLine } from './firmware';
import { headsetSnapshot, installShell } from '$lib/headset/test-shell';

const branch = (id: string, latest_version: string): BranchInfo => ({
  id,
  name: id,
  description: '',
  description_fi: '',
  description_de: '',
  latest_version,
  firmware_path: `${id}.bin`
});
const answer = (current: string | null, ...branches: BranchInfo[]) => ({
  branches,
  update_available: false,
  current_version: current
});

describe('firmware offer', () => {
  const stable = branch('stable', 'v2.1.0');
  const beta = branch('beta', '2.2.0-beta');
  it.each([
    ['one newer branch', answer('2.0.9', stable), 'stable', 'update'],
    ['one branch, same version', answer('2.1.0', stable), null, 'none'],
    ['one branch, current unknown', answer(null, stable), null, 'none'],
    ['one branch without a version', answer('2.0.0', branch('odd', 'latest')), null, 'none'],
    ['two branches, newest is the target', answer('2.0.0', stable, beta), 'beta', 'choose'],
    ['two branches, none newer', answer('3.0.0', stable, beta), null, 'choose'],
    ['equal versions keep the earlier branch', answer('1.0.0', stable, branch('twin', '2.1.0')), 'stable', 'choose'],
    ['no branches', answer('1.0.0'), null, 'none']
  ])('%s', (_n, result, target, kind) => {
    const offer = makeOffer(result);
    expect(offer.target?.id ?? null).toBe(target);
    expect(offer.action.kind).toBe(kind);
  });

  it('words the firmware line from the installed version and the offer', () => {
    expect(firmwareLine(null, makeOffer(answer('1.0.0', stable)))).toEqual({ key: 'lab_firmware_sub' });
    expect(firmwareLine('1.4.7', null)).toEqual({ key: 'lab_firmware_version_fmt', params: { 1: '1.4.7' } });
    expect(firmwareLine('1.4.7', makeOffer(answer('1.4.7', stable)))).toEqual({
      key: 'lab.fwAvailable',
      params: { current: '1.4.7', version: 'v2.1.0' }
    });
    expect(firmwareLine('2.1.0', makeOffer(answer('2.1.0', stable)))).toEqual({
      key: 'lab_firmware_version_latest_fmt',
      params: { 1: '2.1.0' }
    });
    expect(firmwareLine('3.0.0', makeOffer(answer('3.0.0', stable, beta)))).toEqual({
      key: 'lab_firmware_version_fmt',
      params: { 1: '3.0.0' }
    });
  });
});

describe('firmware check', () => {
  beforeEach(() => vi.resetModules());

  it('keeps the answer for its headset only and words failures as text', async () => {
    const shell = installShell();
    const S = await import('$lib/stores/session');
    const F = await import('$lib/stores/firmware');
    S.snapshot.set(headsetSnapshot());
    shell.handle('check_firmware', () => answer('1.2.3', branch('stable', '1.3.0')));
    await F.check();
    expect(get(F.offer)?.action.kind).toBe('update');
    // another headset forgets it, and a late answer for the old one is dropped
    const held = shell.hold('check_firmware');
    const late = F.check();
    S.snapshot.set(headsetSnapshot({ deviceId: '001122334455' }));
    expect(get(F.offer)).toBeNull();
    held.resolve(answer('1.2.3', branch('stable', '1.3.0')));
    await late;
    expect(get(F.firmware)).toBeNull();
    expect(get(F.checking)).toBe(false);
    shell.handle('check_firmware', () => Promise.reject({ code: 'network', detail: 'offline' }));
    await F.check();
    expect(get(F.firmwareError)).toBe('network: offline');
  });
});
