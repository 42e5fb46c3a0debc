import { describe, expect, it } from 'vitest';
import { pushRecent, screenText } from './uicontext';
import { visibleSections } from './screen';
import { platformKind } from './platform';
import { resolveTheme } from './appearance';
import { navigationGuard } from './guard';
import { legalDate } from '$lib/screens/legal';

describe('interface context', () => {
  it.each([
    [['discovery', 'lab', 'main'], 'discovery'],
    [['app', 'lab', 'main'], 'app/lab'],
    [['app', 'lab', 'auracast'], 'app/lab/auracast'],
    [['app', 'dongle', 'main'], 'app/dongle'],
    [['app', 'eq', 'auracast'], 'app/eq']
  ] as const)('%j is %s', ([step, section, lab], text) => {
    expect(screenText(step, section, lab)).toBe(text);
  });

  it('keeps the last eight distinct steps of a walk', () => {
    let recent: string[] = [];
    for (const s of ['discovery', 'app/lab', 'app/lab', 'app/lab/auracast', 'app/lab']) recent = pushRecent(recent, s);
    expect(recent).toEqual(['discovery', 'app/lab', 'app/lab/auracast', 'app/lab']);
    for (let i = 0; i < 9; i++) recent = pushRecent(recent, `s${i}`);
    expect(recent).toEqual(['s1', 's2', 's3', 's4', 's5', 's6', 's7', 's8']);
  });
});

describe('screens', () => {
  it('shows headset tabs with a headset and the dongle tab with a dongle', () => {
    expect(visibleSections(true, true)).toEqual(['lab', 'eq', 'sound', 'mine', 'dongle']);
    expect(visibleSections(true, false)).toEqual(['lab', 'eq', 'sound', 'mine']);
    expect(visibleSections(false, true)).toEqual(['dongle']);
    expect(visibleSections(false, false)).toEqual([]);
  });

  it('runs an action unless the interceptor takes it, and unregisters only itself', () => {
    const ran: string[] = [];
    const first = navigationGuard.register(() => true);
    const second = navigationGuard.register(() => false);
    first();
    navigationGuard.run(() => ran.push('a'));
    second();
    navigationGuard.register(() => true);
    navigationGuard.run(() => ran.push('b'));
    expect(ran).toEqual(['a']);
  });
});

describe('platform, theme and dates', () => {
  it.each([
    ['?platform=mac', 'Mozilla/5.0 (X11; Linux x86_64)', 'mac'],
    ['?platform=bsd', 'Mozilla/5.0 (X11; Linux x86_64)', 'linux'],
    ['', 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)', 'mac'],
    ['', 'Mozilla/5.0 (Windows NT 10.0; Win64; x64)', 'win'],
    ['', 'Mozilla/5.0 (X11; FreeBSD amd64)', 'linux'],
    ['', 'Something', 'other']
  ])('%s %s', (search, ua, kind) => {
    expect(platformKind(search, ua)).toBe(kind);
  });

  it('resolves the system appearance from the preference', () => {
    expect([resolveTheme('system', true), resolveTheme('system', false), resolveTheme('light', true)]).toEqual([
      'dark',
      'light',
      'light'
    ]);
  });

  it('writes the terms date in each language', () => {
    expect(legalDate('2026-09-27', 'en')).toBe('27 September 2026');
    expect(legalDate('2026-09-27', 'fi')).toBe('27. syyskuuta 2026');
    expect(legalDate('2026-09-27', 'de')).toBe('27. September 2026');
  });
});
