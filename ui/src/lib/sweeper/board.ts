// SweeperBoard: the game itself, with no timer and no page. Mines are placed on the first
// opening, around it, so that the first pair is safe and opens a fair but not winning area.

export interface Cell {
  row: number;
  col: number;
  mine: boolean;
  revealed: boolean;
  flagged: boolean;
  adjacent: number;
}

export type GameState = 'ready' | 'playing' | 'won' | 'lost';

/** Per cent of the safe cells that a first opening may show. */
export const OPENING_LIMIT_PERCENT = 60;
/** Layouts tried before a larger first opening is accepted. */
export const PLACEMENT_ATTEMPTS = 50;

export class SweeperBoard {
  readonly size: number;
  readonly mines: number;
  readonly random: () => number;
  cells: Cell[][] = [];
  state: GameState = 'ready';
  hit: Cell | null = null;

  constructor(size = 9, mines = 10, random: () => number = () => Math.random()) {
    this.size = size;
    this.mines = mines;
    this.random = random;
    this.reset();
  }

  get flags(): number {
    return this.all().filter((c) => c.flagged).length;
  }

  get revealedCount(): number {
    return this.all().filter((c) => c.revealed).length;
  }

  all(): Cell[] {
    return this.cells.flat();
  }

  reset(): void {
    this.cells = Array.from({ length: this.size }, (_, row) =>
      Array.from({ length: this.size }, (_, col) => ({
        row,
        col,
        mine: false,
        revealed: false,
        flagged: false,
        adjacent: 0
      }))
    );
    this.state = 'ready';
    this.hit = null;
  }

  neighbours(row: number, col: number): Cell[] {
    const out: Cell[] = [];
    for (let dr = -1; dr <= 1; dr++) {
      for (let dc = -1; dc <= 1; dc++) {
        if (dr === 0 && dc === 0) continue;
        const r = row + dr;
        const c = col + dc;
        if (r >= 0 && r < this.size && c >= 0 && c < this.size) out.push(this.cells[r][c]);
      }
    }
    return out;
  }

  reveal(row: number, col: number): boolean {
    if (this.state === 'won' || this.state === 'lost') return false;
    const cell = this.cells[row]?.[col];
    if (!cell || cell.flagged || cell.revealed) return false;
    if (this.state === 'ready') {
      this.placeMinesForOpening(cell);
      this.state = 'playing';
    }
    if (cell.mine) {
      this.hit = cell;
      this.state = 'lost';
      for (const c of this.all()) if (c.mine) c.revealed = true;
      return true;
    }
    this.floodReveal(cell);
    if (this.revealedCount === this.size * this.size - this.mines) {
      this.state = 'won';
      for (const c of this.all()) if (c.mine) c.flagged = true;
    }
    return true;
  }

  toggleFlag(row: number, col: number): boolean {
    if (this.state === 'won' || this.state === 'lost') return false;
    const cell = this.cells[row]?.[col];
    if (!cell || cell.revealed) return false;
    cell.flagged = !cell.flagged;
    return true;
  }

  placeMinesForOpening(first: Cell): void {
    const safe = this.size * this.size - this.mines;
    const limit = Math.floor((safe * OPENING_LIMIT_PERCENT) / 100);
    let attempts = 0;
    do {
      if (attempts > 0) this.clearMines();
      this.placeMines(first);
      attempts++;
    } while (this.openingReveals(first) > limit && attempts < PLACEMENT_ATTEMPTS);
    // One click must never clear the whole board; a real random source ends this loop.
    while (this.openingReveals(first) >= safe) {
      this.clearMines();
      this.placeMines(first);
    }
  }

  placeMines(first: Cell): void {
    let placed = 0;
    while (placed < this.mines) {
      const row = Math.floor(this.random() * this.size);
      const col = Math.floor(this.random() * this.size);
      const cell = this.cells[row][col];
      if (cell.mine || (Math.abs(row - first.row) <= 1 && Math.abs(col - first.col) <= 1)) continue;
      cell.mine = true;
      placed++;
    }
    for (const c of this.all()) c.adjacent = this.neighbours(c.row, c.col).filter((n) => n.mine).length;
  }

  clearMines(): void {
    for (const c of this.all()) {
      c.mine = false;
      c.adjacent = 0;
    }
  }

  /** How many cells a flood from `first` would open, flags ignored. */
  openingReveals(first: Cell): number {
    const seen = new Set<Cell>();
    const stack = [first];
    while (stack.length > 0) {
      const cell = stack.pop()!;
      if (seen.has(cell) || cell.mine) continue;
      seen.add(cell);
      if (cell.adjacent === 0) for (const n of this.neighbours(cell.row, cell.col)) stack.push(n);
    }
    return seen.size;
  }

  floodReveal(first: Cell): void {
    const stack = [first];
    while (stack.length > 0) {
      const cell = stack.pop()!;
      if (cell.revealed || cell.flagged || cell.mine) continue;
      cell.revealed = true;
      if (cell.adjacent === 0) {
        for (const n of this.neighbours(cell.row, cell.col)) if (!n.revealed) stack.push(n);
      }
    }
  }
}
