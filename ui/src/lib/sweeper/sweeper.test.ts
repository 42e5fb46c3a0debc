import { afterEach, describe, expect, it, vi } from 'vitest';
import { SweeperBoard, type Cell } from './board';
import { LeaderboardStore, rowKeys, type BoardEntry } from './leaderboard.svelte';
import { NICKNAME_LISTS, nicknameAllowed, normaliseNickname, tidyNickname } from './nickname';
import { boardTime, clockText } from './time';
import { translatorFor } from '$lib/i18n';

/** A seeded source in [0, 1) (mulberry32). */
function seeded(seed: number): () => number {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

/** A board with the mines exactly where given, already playing. */
function fixed(mines: [number, number][]): SweeperBoard {
  const b = new SweeperBoard(9, mines.length);
  for (const [r, c] of mines) b.cells[r][c].mine = true;
  for (const c of b.all()) c.adjacent = b.neighbours(c.row, c.col).filter((n) => n.mine).length;
  b.state = 'playing';
  return b;
}

const opened = (b: SweeperBoard) => b.all().filter((c) => c.revealed);

describe('first opening', () => {
  it('never loses or wins, opens the whole 3 × 3 block and keeps to the limit unless 50 layouts failed', () => {
    for (let seed = 1; seed <= 1000; seed++) {
      const random = seeded(seed);
      const row = seed % 9;
      const col = Math.floor(seed / 9) % 9;
      // Count the layouts tried, to know when the 42-cell limit may be exceeded.
      const b = new SweeperBoard(9, 10, random);
      let layouts = 0;
      const place = b.placeMines.bind(b);
      b.placeMines = (first: Cell) => {
        layouts++;
        place(first);
      };
      expect(b.reveal(row, col)).toBe(true);
      expect(b.state).toBe('playing');
      expect(b.all().filter((c) => c.mine)).toHaveLength(10);
      const block = b.all().filter((c) => Math.abs(c.row - row) <= 1 && Math.abs(c.col - col) <= 1);
      expect(block.every((c) => c.revealed && !c.mine)).toBe(true);
      expect(block).toHaveLength((row % 8 === 0 ? 2 : 3) * (col % 8 === 0 ? 2 : 3));
      if (opened(b).length > 42) expect(layouts).toBeGreaterThanOrEqual(50);
      expect(opened(b).length).toBeLessThan(71);
    }
  });

  it('takes a larger opening only after 50 layouts, and never one that clears the board', () => {
    // The first 60 layouts all open more than 42 cells: mines packed into the far corner.
    const corner: number[] = [];
    for (let i = 0; i < 60; i++) corner.push(8 / 9, 8 / 9, 8 / 9, 7 / 9, 7 / 9, 8 / 9, 7 / 9, 7 / 9, 6 / 9, 8 / 9);
    let i = 0;
    const spread = seeded(7);
    const b = new SweeperBoard(9, 4, () => (i < corner.length ? corner[i++] : spread()));
    let layouts = 0;
    const place = b.placeMines.bind(b);
    b.placeMines = (first: Cell) => {
      layouts++;
      place(first);
    };
    b.reveal(0, 0);
    expect(layouts).toBe(50);
    expect(opened(b).length).toBeGreaterThan(42);
    expect(b.state).toBe('playing');
  });
});

describe('flags, flood and the end of a game', () => {
  it('flags are unlimited, keep a cell shut and stop the flood', () => {
    const b = fixed([[8, 8]]);
    for (let c = 0; c < 9; c++) expect(b.toggleFlag(4, c)).toBe(true);
    for (let c = 0; c < 3; c++) expect(b.toggleFlag(5, c)).toBe(true);
    expect(b.flags).toBe(12);
    expect(b.reveal(4, 0)).toBe(false);
    b.reveal(0, 0);
    // Row 4 is a wall of flags: nothing below it opens.
    expect(opened(b).every((c) => c.row < 4)).toBe(true);
    expect(b.cells[3][0].revealed).toBe(true);
    expect(b.toggleFlag(0, 0)).toBe(false); // an opened cell
    expect(b.state).toBe('playing');
  });

  it('a win flags every mine; nothing changes afterwards', () => {
    const b = fixed([
      [0, 0],
      [8, 8]
    ]);
    b.toggleFlag(4, 4);
    b.toggleFlag(4, 4);
    b.toggleFlag(0, 1); // a good pair flagged stays shut until opened by hand
    b.reveal(4, 4);
    expect(b.state).toBe('playing');
    b.toggleFlag(0, 1);
    b.reveal(0, 1);
    expect(b.state).toBe('won');
    expect(b.cells[0][0].flagged && b.cells[8][8].flagged).toBe(true);
    expect(b.revealedCount).toBe(79);
    const before = JSON.stringify(b.cells);
    expect(b.reveal(0, 0)).toBe(false);
    expect(b.toggleFlag(0, 0)).toBe(false);
    expect(JSON.stringify(b.cells)).toBe(before);
  });

  it('a loss opens every mine, keeps wrong flags and ignores later moves', () => {
    const b = fixed([
      [0, 0],
      [2, 2],
      [8, 8]
    ]);
    b.toggleFlag(2, 2); // right
    b.toggleFlag(5, 5); // wrong
    expect(b.reveal(0, 0)).toBe(true);
    expect(b.state).toBe('lost');
    expect(b.hit).toBe(b.cells[0][0]);
    expect(b.cells[8][8].revealed).toBe(true);
    expect(b.cells[2][2].revealed && b.cells[2][2].flagged).toBe(true);
    const wrong = b.all().filter((c) => c.flagged && !c.mine);
    expect(wrong.map((c) => [c.row, c.col])).toEqual([[5, 5]]);
    const before = JSON.stringify(b.cells);
    expect(b.reveal(4, 4)).toBe(false);
    expect(b.toggleFlag(4, 4)).toBe(false);
    expect(JSON.stringify(b.cells)).toBe(before);
  });

  it('reset empties the board', () => {
    const b = new SweeperBoard(9, 10, seeded(3));
    b.reveal(4, 4);
    b.toggleFlag(0, 0);
    b.reset();
    expect(b.state).toBe('ready');
    expect(b.hit).toBeNull();
    expect(b.all().some((c) => c.mine || c.revealed || c.flagged || c.adjacent)).toBe(false);
  });
});

describe('Top 100 rules', () => {
  const entries = (times: number[]): BoardEntry[] => times.map((ms, i) => ({ name: `p${i}`, ms, at: '' }));
  const full = entries(Array.from({ length: 100 }, (_, i) => 1000 + i * 10));
  afterEach(() => vi.unstubAllGlobals());

  it('qualifies and ranks', () => {
    const s = new LeaderboardStore();
    expect(s.qualifies(entries([1, 2]), 999_999)).toBe(true);
    expect(s.qualifies(full, 1989)).toBe(true);
    expect(s.qualifies(full, 1990)).toBe(false); // equal to the last
    expect(s.rankFor([], 5000)).toBe(1);
    expect(s.rankFor(entries([1000, 2000, 2000, 3000]), 2000)).toBe(4);
    expect(s.rankFor(entries([1000, 2000]), 1999)).toBe(2);
  });

  it('keys rows by name, ms and at, keeping repeated rows apart', () => {
    const a = { name: 'A', ms: 5, at: 'x' };
    expect(rowKeys([a, { ...a, at: 'y' }, a, a])).toEqual(['A|5|x', 'A|5|y', 'A|5|x#1', 'A|5|x#2']);
  });

  it('knows own rows by the results kept, else by the nickname, and words the subtitle', () => {
    const store: Record<string, string> = { 'tovra.sweeper.nickname': '"Kai"' };
    vi.stubGlobal('localStorage', { getItem: (k: string) => store[k] ?? null, setItem: () => {} });
    const t = translatorFor('en');
    const s = new LeaderboardStore();
    expect(s.subtitle(t)).toBe('');
    const list = [...entries([1000, 2000]), { name: 'Kai', ms: 65_432, at: 'x' }];
    expect(s.isOwn(list[2])).toBe(true);
    s.board = list;
    expect(s.subtitle(t)).toBe('Your best 01:05.432 · #3');
    s.rememberOwn('Kai', 1);
    expect(s.isOwn(list[2])).toBe(false); // kept results win over the nickname
    expect(s.isOwn({ name: 'Kai', ms: 1, at: '' })).toBe(true);
    expect(s.subtitle(t)).toBe('Any win gets you on the board');
    s.board = full;
    expect(s.subtitle(t)).toBe('Time to beat: 00:01.990');
  });
});

describe('nickname filter', () => {
  const lists = { fragments: ['badword'], words: ['rude', 'ab'] };

  it('reads look-alikes as letters and anything else as blanks', () => {
    expect(normaliseNickname('  R|_|D3!!  $1r ')).toBe('ri ideii sir');
    expect(normaliseNickname('Jörg 0ff@7')).toBe('jörg offat');
    expect(tidyNickname('  Big \t  Kai  ')).toBe('Big Kai');
  });

  it.each([
    ['b@dw0rd', false],
    ['xx B A D W O R D xx', false],
    ['r u d e', false],
    ['Ru-De', true], // two words, neither in the list, not all single letters
    ['RUD3', false],
    ['so rude', false],
    ['crude', true],
    ['a b', false], // spelled-out "ab"
    ['a b c', true],
    ['Kai', true]
  ])('%s → allowed %s', (name, allowed) => {
    expect(nicknameAllowed(name, lists)).toBe(allowed);
  });

  it('ships lists of 23 and 42 entries, each in the normalised form it is matched in', () => {
    expect(NICKNAME_LISTS.fragments).toHaveLength(23);
    expect(NICKNAME_LISTS.words).toHaveLength(42);
    for (const entry of [...NICKNAME_LISTS.fragments, ...NICKNAME_LISTS.words]) {
      expect(normaliseNickname(entry).replace(/ /g, '')).toBe(entry);
    }
    expect(nicknameAllowed('Sh1t')).toBe(false);
    expect(nicknameAllowed('f u c k')).toBe(false);
  });
});

describe('time texts', () => {
  it.each([
    [0, '00:00'],
    [45, '00:45'],
    [5999, '99:59']
  ])('clock %s s', (s, text) => expect(clockText(s)).toBe(text));
  it.each([
    [65_432, '01:05.432'],
    [5_999_000, '99:59.000'],
    [7, '00:00.007']
  ])('board %s ms', (ms, text) => expect(boardTime(ms)).toBe(text));
});
