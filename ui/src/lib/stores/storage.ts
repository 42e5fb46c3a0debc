// Local storage that never throws: a failed read gives the default, a failed write is dropped.

export function readStored(key: string): string | null {
  try {
    return globalThis.localStorage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function writeStored(key: string, value: string): void {
  try {
    globalThis.localStorage?.setItem(key, value);
  } catch {
    // storage full or disabled: the value lives for this run only
  }
}

export function hasStored(key: string): boolean {
  return readStored(key) !== null;
}
