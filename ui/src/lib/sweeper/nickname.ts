// The nickname filter: the page's own check before a name goes to the board. Look-alike digits
// and symbols read as letters, blanks between single letters do not hide a word.
import LISTS from './nickname-lists.json';

export interface NicknameLists {
  /** Refused anywhere inside the name, blanks removed. */
  fragments: readonly string[];
  /** Refused as a whole word, or as a word spelled out letter by letter. */
  words: readonly string[];
}

export const NICKNAME_LISTS: NicknameLists = LISTS;
export const NICKNAME_MAX = 16;

const LOOK_ALIKES: Readonly<Record<string, string>> = {
  '0': 'o',
  '1': 'i',
  '!': 'i',
  '|': 'i',
  '3': 'e',
  '4': 'a',
  '@': 'a',
  '5': 's',
  $: 's',
  '7': 't'
};

/** Lower case, look-alikes as letters, anything else one blank, trimmed. */
export function normaliseNickname(name: string): string {
  let out = '';
  for (const ch of name.toLowerCase()) {
    const mapped = LOOK_ALIKES[ch] ?? (/\p{L}/u.test(ch) ? ch : ' ');
    out += mapped;
  }
  return out.replace(/ +/g, ' ').trim();
}

/** Trimmed, every run of white space one blank: the name as it is stored and sent. */
export function tidyNickname(name: string): string {
  return name.trim().replace(/\s+/g, ' ');
}

export function nicknameAllowed(name: string, lists: NicknameLists = NICKNAME_LISTS): boolean {
  const normal = normaliseNickname(name);
  const solid = normal.replace(/ /g, '');
  if (lists.fragments.some((f) => solid.includes(f))) return false;
  const words = normal === '' ? [] : normal.split(' ');
  if (words.length >= 2 && words.every((w) => [...w].length === 1)) return !lists.words.includes(words.join(''));
  return !words.some((w) => lists.words.includes(w));
}
