// Build-time check of the translation tables: every language holds the same keys in the same
// layers, with the same placeholders per key; base keys use numbered placeholders and desktop
// keys named ones.
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const dir = join(dirname(fileURLToPath(import.meta.url)), '../src/lib/i18n/tables');
const LANGS = ['en', 'fi', 'de'];
const EXPECTED = { keys: 631, base: 190, desktop: 441, overrides: 10 };
const PLACEHOLDER = /\{(\w+)\}/g;
const names = (text) =>
  [...text.matchAll(PLACEHOLDER)]
    .map((m) => m[1])
    .sort()
    .join(',');

export function checkTables(tables) {
  const problems = [];
  const merged = {};
  for (const [lang, t] of Object.entries(tables)) {
    for (const layer of ['base', 'desktop', 'overrides']) {
      const n = Object.keys(t[layer] ?? {}).length;
      if (n !== EXPECTED[layer]) problems.push(`${lang}: ${layer} layer has ${n} keys, expected ${EXPECTED[layer]}`);
      for (const [key, text] of Object.entries(t[layer] ?? {})) {
        if (typeof text !== 'string' || text === '') problems.push(`${lang}: ${key} has no text`);
      }
    }
    for (const key of Object.keys(t.desktop)) {
      if (key in t.base) problems.push(`${lang}: ${key} is in both the base and the desktop layer`);
      if (!key.includes('.') && key !== 'nav_dongle') problems.push(`${lang}: desktop key ${key} is not dotted`);
      if (/\{\d+\}/.test(t.desktop[key])) problems.push(`${lang}: desktop key ${key} has a numbered placeholder`);
    }
    for (const key of Object.keys(t.base)) {
      if (!/^[a-z0-9]+(_[a-z0-9]+)+$/.test(key)) problems.push(`${lang}: base key ${key} is not snake_case`);
      if (/\{[^\d}]\w*\}/.test(t.base[key])) problems.push(`${lang}: base key ${key} has a named placeholder`);
    }
    for (const key of Object.keys(t.overrides)) {
      if (!(key in t.base)) problems.push(`${lang}: override ${key} replaces no base key`);
      if (names(t.overrides[key]) !== names(t.base[key]))
        problems.push(`${lang}: override ${key} changes placeholders`);
    }
    merged[lang] = { ...t.base, ...t.desktop, ...t.overrides };
    const n = Object.keys(merged[lang]).length;
    if (n !== EXPECTED.keys) problems.push(`${lang}: ${n} keys, expected ${EXPECTED.keys}`);
  }
  const [ref, ...others] = Object.keys(merged);
  for (const lang of others) {
    for (const key of Object.keys(merged[ref])) {
      if (!(key in merged[lang])) problems.push(`${lang}: missing ${key}`);
      else if (names(merged[lang][key]) !== names(merged[ref][key]))
        problems.push(
          `${lang}: ${key} has placeholders {${names(merged[lang][key])}}, ${ref} has {${names(merged[ref][key])}}`
        );
    }
    for (const key of Object.keys(merged[lang])) {
      if (!(key in merged[ref])) problems.push(`${lang}: extra key ${key}`);
    }
  }
  return problems;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const tables = Object.fromEntries(LANGS.map((l) => [l, JSON.parse(readFileSync(join(dir, `${l}.json`), 'utf8'))]));
  const problems = checkTables(tables);
  if (problems.length) {
    console.error(`translation tables are inconsistent:\n  ${problems.join('\n  ')}`);
    process.exit(1);
  }
}
