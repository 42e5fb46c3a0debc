// SweeperStats: the player's own values, each kept as JSON under "tovra.sweeper.<name>".
// Unreadable storage gives the default; a failed write is dropped (the intro may show again).
import { readStored, writeStored } from '$lib/stores/storage';

const PREFIX = 'tovra.sweeper.';

function read<T>(name: string, fallback: T, valid: (v: unknown) => v is T): T {
  const text = readStored(PREFIX + name);
  if (text === null) return fallback;
  try {
    const value: unknown = JSON.parse(text);
    return valid(value) ? value : fallback;
  } catch {
    return fallback;
  }
}

const isBool = (v: unknown): v is boolean => typeof v === 'boolean';
const isText = (v: unknown): v is string => typeof v === 'string';
const isTexts = (v: unknown): v is string[] => Array.isArray(v) && v.every(isText);

export const sweeperStats = {
  get introShown(): boolean {
    return read('introShown', false, isBool);
  },
  set introShown(value: boolean) {
    writeStored(PREFIX + 'introShown', JSON.stringify(value));
  },
  get nickname(): string {
    return read('nickname', '', isText);
  },
  set nickname(value: string) {
    writeStored(PREFIX + 'nickname', JSON.stringify(value));
  },
  get ownEntries(): string[] {
    return read('ownEntries', [], isTexts);
  },
  set ownEntries(value: string[]) {
    writeStored(PREFIX + 'ownEntries', JSON.stringify(value));
  }
};
