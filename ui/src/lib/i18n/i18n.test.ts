import { describe, expect, it } from 'vitest';
import { get } from 'svelte/store';
import { TABLES, t } from './index';
import { placeholders, translate } from './lookup';
import { locale } from '$lib/stores/locale';
import { checkTables } from '../../../scripts/check-translations.mjs';
import en from './tables/en.json';
import fi from './tables/fi.json';
import de from './tables/de.json';

describe('tables', () => {
  it('hold the same 631 keys with the same placeholders in every language', () => {
    expect(checkTables({ en, fi, de })).toEqual([]);
    for (const code of ['en', 'fi', 'de'] as const) expect(Object.keys(TABLES[code])).toHaveLength(631);
  });

  it('lets the desktop wording win over the base text', () => {
    expect(en.base.toast_battery_too_low).not.toBe(TABLES.en.toast_battery_too_low);
    expect(TABLES.en.toast_battery_too_low).toBe(en.overrides.toast_battery_too_low);
    expect(TABLES.fi.sweeper_intro_body.split('\n\n').length).toBeGreaterThan(2);
  });

  it('reports a missing key and a changed placeholder', () => {
    const broken = structuredClone(fi);
    delete (broken.desktop as Record<string, string>)['nav_dongle'];
    broken.base.eq_save_update = 'Päivitä';
    broken.desktop['update.downloading'] = 'Ladataan… {percent} %';
    const problems = checkTables({ en, fi: broken, de });
    expect(problems).toContain('fi: missing nav_dongle');
    expect(problems.some((p: string) => p.startsWith('fi: eq_save_update has placeholders'))).toBe(true);
    expect(problems.some((p: string) => p.startsWith('fi: update.downloading has placeholders'))).toBe(true);
    expect(problems.some((p: string) => p.startsWith('fi: desktop layer has 440 keys'))).toBe(true);
  });
  it('name no other operating system where the desktop build shows them', () => {
    // Mac texts are picked only on a Mac; every other text may show on this desktop.
    const macOnly = /^(pairmac\.(eyebrow|intro|s2|open)|codec\.mac|err\.pair_in_system_settings)$/;
    for (const code of ['en', 'fi', 'de'] as const) {
      for (const [key, text] of Object.entries(TABLES[code])) {
        expect(text, `${code} ${key}`).not.toMatch(/Windows/);
        if (!macOnly.test(key))
          expect(text, `${code} ${key}`).not.toMatch(
            /\bmac(OS|illa|in)?\b|Mac OS|System Settings|Systemeinstellungen|Järjestelmäasetu/i
          );
      }
    }
    expect(TABLES.en['err.bluetooth_off']).toContain('system’s Bluetooth settings');
  });
});

describe('lookup', () => {
  const table = { a: 'Hi {name}, {1} of {2}', b: 'Downloading… {pct}%', c: 'plain' };

  it.each([
    ['a', { name: 'Ann', 1: 3, 2: 9 }, 'Hi Ann, 3 of 9'],
    ['a', { name: 'Ann' }, 'Hi Ann, {1} of {2}'],
    ['a', undefined, 'Hi {name}, {1} of {2}'],
    ['a', { name: '{1}', 1: '{name}' }, 'Hi {1}, {name} of {2}'],
    ['b', { pct: 42 }, 'Downloading… 42%'],
    ['err.no_such_code', { x: 1 }, 'err.no_such_code'],
    ['c', {}, 'plain']
  ])('%s with %j', (key, params, expected) => {
    expect(translate(table, key, params)).toBe(expected);
  });

  it('finds placeholders in order', () => {
    expect(placeholders('{2} then {version} and {2}')).toEqual(['2', 'version', '2']);
  });

  it('follows the locale', () => {
    locale.set('en');
    expect(get(t)('nav_lab')).toBe('Lab');
    expect(get(t)('update.downloading', { pct: 42 })).toBe('Downloading… 42%');
    locale.set('fi');
    expect(get(t)('nav_lab')).toBe('Labra');
    expect(get(t)('update.downloading', { pct: 42 })).toBe('Ladataan… 42 %');
    expect(get(t)('err.nope')).toBe('err.nope');
    const gate = get(t)('fw_gate_message', { 1: '1.0.0', 2: '1.2.0' });
    expect(gate).toContain('1.0.0');
    expect(gate).toContain('1.2.0');
    expect(gate).toContain('\n\n');
    locale.set('en');
  });
});
