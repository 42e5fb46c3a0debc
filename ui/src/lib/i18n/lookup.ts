// Translation tables and lookup. Each language is assembled from three layers: the shared
// base texts, the desktop texts, and desktop wordings that replace a few base texts.

export interface LayeredTable {
  base: Record<string, string>;
  desktop: Record<string, string>;
  overrides: Record<string, string>;
}

export type Table = Readonly<Record<string, string>>;
export type Params = Record<string, string | number | boolean | null | undefined>;

export function assemble(layers: LayeredTable): Table {
  return Object.freeze({ ...layers.base, ...layers.desktop, ...layers.overrides });
}

const PLACEHOLDER = /\{(\w+)\}/g;

/** Placeholder names of a text, in order of appearance. */
export function placeholders(text: string): string[] {
  return [...text.matchAll(PLACEHOLDER)].map((m) => m[1]);
}

/**
 * The text of `key`, or the key itself when the table has none. With params, each `{name}`
 * whose name is a member is replaced once, left to right; inserted values are not rescanned
 * and unknown placeholders stay as they are.
 */
export function translate(table: Table, key: string, params?: Params): string {
  const text = Object.hasOwn(table, key) ? table[key] : key;
  if (!params) return text;
  return text.replace(PLACEHOLDER, (whole, name: string) =>
    Object.hasOwn(params, name) ? String(params[name]) : whole
  );
}
