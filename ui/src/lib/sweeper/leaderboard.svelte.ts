// LeaderboardStore: the Top 100 as the core last fetched it, and where a time would stand.
// The board is kept when a later fetch fails; own rows are known from the results this
// player submitted, or else from the stored nickname.
import { call } from '$lib/bridge/core';
import type { Translate } from '$lib/i18n';
import { sweeperStats } from './stats';
import { boardTime } from './time';

export interface BoardEntry {
  name: string;
  ms: number;
  at: string;
}

export interface SubmitResult {
  rank: number | null;
  total: number;
}

export const BOARD_SIZE = 100;

/**
 * Row keys by name, ms and at; a row repeated in the file gets its occurrence added, so that two
 * equal rows never share a key.
 */
export function rowKeys(entries: readonly BoardEntry[]): string[] {
  const seen: Record<string, number> = Object.create(null);
  return entries.map((e) => {
    const key = `${e.name}|${e.ms}|${e.at}`;
    const n = seen[key] ?? 0;
    seen[key] = n + 1;
    return n === 0 ? key : `${key}#${n}`;
  });
}

const ownKey = (name: string, ms: number) => `${name}|${ms}`;

export class LeaderboardStore {
  board = $state.raw<BoardEntry[] | null>(null);
  loading = $state(false);
  failed = $state(false);
  canSubmit = $state(false);
  ownEntries = $state.raw<string[]>(sweeperStats.ownEntries);

  constructor() {
    call<boolean>('leaderboard_can_submit').then(
      (answer) => (this.canSubmit = answer === true),
      () => {}
    );
  }

  async refresh(): Promise<BoardEntry[] | null> {
    this.loading = true;
    try {
      const list = await call<BoardEntry[]>('leaderboard_fetch');
      this.board = Array.isArray(list) ? list : [];
      this.failed = false;
      return this.board;
    } catch {
      this.failed = true;
      return null;
    } finally {
      this.loading = false;
    }
  }

  qualifies(list: readonly BoardEntry[], ms: number): boolean {
    return list.length < BOARD_SIZE || ms < list[list.length - 1].ms;
  }

  /** An equal time ranks behind the ones already there. */
  rankFor(list: readonly BoardEntry[], ms: number): number {
    return 1 + list.filter((e) => e.ms <= ms).length;
  }

  isOwn(entry: BoardEntry): boolean {
    if (this.ownEntries.length > 0) return this.ownEntries.includes(ownKey(entry.name, entry.ms));
    const nickname = sweeperStats.nickname;
    return nickname !== '' && nickname === entry.name;
  }

  rememberOwn(name: string, ms: number): void {
    this.ownEntries = [...this.ownEntries, ownKey(name, ms)];
    sweeperStats.ownEntries = this.ownEntries;
  }

  subtitle(translate: Translate): string {
    const board = this.board;
    if (!board) return '';
    const own = board.findIndex((e) => this.isOwn(e));
    if (own >= 0) return translate('mine_top100_your_best', { 1: boardTime(board[own].ms), 2: own + 1 });
    if (board.length < BOARD_SIZE) return translate('mine_top100_open');
    return translate('mine_top100_beat', { 1: boardTime(board[board.length - 1].ms) });
  }
}

export const leaderboard = new LeaderboardStore();
