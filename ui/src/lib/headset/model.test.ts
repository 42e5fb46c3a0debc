import { describe, expect, it } from 'vitest';
import {
  applyDeviceUpdate,
  compareVersions,
  deviceInfo,
  displayName,
  extractVersion,
  featureVersion,
  firmwareText,
  gainRange,
  isEnded,
  modelFromName,
  productPicture,
  themedPicture,
  transparencySupported
} from './model';

describe('models', () => {
  it.each([
    ['  hqz40 ', 'HQZ40'],
    ['Tovra HQZ70.3', 'HQZ70.3'],
    ['HQZ70.3', 'HQZ70.3'],
    ['TovraHQZ40', null],
    ['HQZ40x', null],
    ['', null]
  ])('modelFromName(%j) is %j', (name, model) => {
    expect(modelFromName(name)).toBe(model);
  });

  it.each([
    ['hqz40', '/assets/products/HQZ40-hi.png'],
    ['HQZ40', '/assets/products/HQZ40-hi.png'],
    ['My HQZ40', '/assets/products/HQZ40-hi.png'],
    ['hqz703', '/assets/products/HQZ70.3-hi.png'],
    ['', '/assets/products/HQZ70.3-hi.png'],
    ['Speaker 9', '/assets/products/HQZ70.3-hi.png']
  ])('productPicture(%j)', (text, path) => {
    expect(productPicture(text)).toBe(path);
  });

  it.each([
    ['/assets/products/HQZ70.3-hi.png', 'dark', '/assets/products/HQZ70.3-hi-dark.png'],
    ['/assets/products/dongle.webp', 'dark', '/assets/products/dongle-dark.webp'],
    ['/assets/products/HQZ40-hi.png', 'light', '/assets/products/HQZ40-hi.png']
  ] as const)('themedPicture(%j, %j)', (path, theme, expected) => {
    expect(themedPicture(path, theme)).toBe(expected);
  });

  it('gives the smaller model its own range and no transparency', () => {
    expect(gainRange('HQZ40')).toEqual({ min: -5, max: 3 });
    expect(gainRange(null)).toEqual({ min: -5, max: 5 });
    expect(transparencySupported('HQZ40')).toBe(false);
    expect(transparencySupported('HQZ70.3')).toBe(true);
    expect(transparencySupported(null)).toBe(true);
  });
});

describe('versions', () => {
  it.each([
    ['2.0', '10.0', -1],
    ['1.2.3', '1.2.3.0', 0],
    ['1.10.0', '1.9.9', 1],
    ['1.2', '1.2.0', 0],
    ['1.2a.0', '1.0.0', 0],
    ['1.0.1', '1.0', 1]
  ])('compareVersions(%s, %s) = %d', (a, b, r) => {
    expect(compareVersions(a, b)).toBe(r);
  });

  it('extracts three-part versions only', () => {
    expect(extractVersion('v1.4.7-beta')).toBe('1.4.7');
    expect(extractVersion('1.4')).toBeNull();
  });

  it('shows the firmware from the version, the raw text or nothing', () => {
    expect(firmwareText({ info: { firmwareVersion: '2.1.0', appVersionRaw: 'x1.0.0' } })).toBe('2.1.0');
    expect(firmwareText({ info: { appVersionRaw: 'app v3.2.1 rel' } })).toBe('3.2.1');
    expect(firmwareText({ info: { appVersionRaw: '1.4' } })).toBe('1.4');
    expect(firmwareText({})).toBe('');
  });
});

describe('snapshots', () => {
  const battery = { percent: 80 };
  const snap = {
    deviceId: 'aa:bb',
    btName: 'Tovra HQZ40',
    state: {
      battery,
      info: { firmwareVersion: '1.2.3', features: { features: [{ id: 7, version: 2 }] } }
    }
  };

  it('replaces only the slice an update names', () => {
    const next = applyDeviceUpdate(snap, { type: 'battery', data: { percent: 50 } });
    expect(next.state.battery).toEqual({ percent: 50 });
    expect(next.state.info).toBe(snap.state.info);
    expect(snap.state.battery).toBe(battery);
  });

  it('leaves the snapshot alone for unknown types and identical data', () => {
    expect(applyDeviceUpdate(snap, { type: 'nameChange', data: {} })).toBe(snap);
    expect(applyDeviceUpdate(snap, { type: 'battery', data: battery })).toBe(snap);
  });

  it('summarises and names the headset', () => {
    expect(deviceInfo(snap)).toEqual({
      id: 'aa:bb',
      name: 'Tovra HQZ40',
      model: 'HQZ40',
      fw_version: '1.2.3',
      battery_pct: 80
    });
    expect(displayName(snap)).toBe('Tovra HQZ40');
    const named = { ...snap, state: { ...snap.state, name: { prefix: 'Anna', model: 'HQZ40' } } };
    expect(displayName(named)).toBe('Anna HQZ40');
    const bare = { ...snap, state: { ...snap.state, name: { prefix: '', model: 'HQZ40' } } };
    expect(displayName(bare)).toBe('HQZ40');
    expect(featureVersion(snap.state, 7)).toBe(2);
    expect(featureVersion(snap.state, 8)).toBeNull();
  });

  it('knows which statuses have ended', () => {
    expect([isEnded({ state: 'lost' }), isEnded({ state: 'closed' }), isEnded({ state: 'ready' })]).toEqual([
      true,
      true,
      false
    ]);
  });
});
