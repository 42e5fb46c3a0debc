// Geometry and input rules of the EQ graph: a drawing 1000 units wide and 240 px high.
import type { GainRange } from './curves';

export const WIDTH = 1000;
export const HEIGHT = 240;
export const MARGIN = 18;

export function yOf(gain: number, r: GainRange): number {
  const g = Math.min(r.max, Math.max(r.min, gain));
  return MARGIN + ((r.max - g) / (r.max - r.min)) * (HEIGHT - 2 * MARGIN);
}

export const xOf = (i: number, n: number): number => ((i + 0.5) / n) * WIDTH;

/** The curve through the bands, and the area between it and the 0 dB line. */
export function curvePaths(gains: readonly number[], r: GainRange): { line: string; area: string } {
  const n = gains.length;
  if (n === 0) return { line: '', area: '' };
  const pts = gains.map((g, i) => [xOf(i, n), yOf(g, r)] as const);
  let d = `M0 ${pts[0][1]} L${pts[0][0]} ${pts[0][1]}`;
  for (let i = 1; i < n; i++) {
    const [x0, y0] = pts[i - 1];
    const [x1, y1] = pts[i];
    const mx = (x0 + x1) / 2;
    d += ` C${mx} ${y0} ${mx} ${y1} ${x1} ${y1}`;
  }
  d += ` L${WIDTH} ${pts[n - 1][1]}`;
  const zero = yOf(0, r);
  return { line: d, area: `${d} L${WIDTH} ${zero} L0 ${zero} Z` };
}

/** Grid gains: max, max/2, −max/2 and min, without duplicates and without 0. */
export function gridGains(r: GainRange): number[] {
  return [...new Set([r.max, r.max / 2, -r.max / 2, r.min])].filter((g) => g !== 0);
}

export const round1 = (x: number): number => Math.round(x * 10) / 10;

/** The gain under the pointer: its fraction of the plot from the top, rounded to 0.1 dB. */
export function pointerGain(pointerY: number, plotTop: number, plotHeight: number, r: GainRange): number {
  const f = Math.min(1, Math.max(0, (pointerY - plotTop - MARGIN) / Math.max(1, plotHeight - 2 * MARGIN)));
  return round1(r.max - f * (r.max - r.min));
}

/** Per drag: a drag through 0 dB stops there and moves on only more than 0.5 dB away. */
export class ZeroSnap {
  #snapped = false;
  #last: number | null = null;

  constructor(readonly startGain: number) {}

  next(raw: number): number {
    let out: number;
    if (this.#snapped) {
      if (Math.abs(raw) <= 0.5) out = 0;
      else {
        this.#snapped = false;
        out = raw;
      }
    } else if (this.#last === null) {
      if (Math.abs(this.startGain) <= 0.05) {
        this.#snapped = true;
        out = 0;
      } else out = raw;
    } else if (raw * this.#last <= 0) {
      this.#snapped = true;
      out = 0;
    } else out = raw;
    this.#last = raw;
    return out;
  }
}

const KEY_STEPS: Record<string, number> = {
  ArrowUp: 0.5,
  ArrowRight: 0.5,
  ArrowDown: -0.5,
  ArrowLeft: -0.5,
  PageUp: 1,
  PageDown: -1
};

/** The gain a key gives a band, or null for keys the graph does not take. */
export function keyGain(key: string, gain: number, r: GainRange): number | null {
  let g: number;
  if (key === 'Home') g = r.max;
  else if (key === 'End') g = r.min;
  else if (Object.hasOwn(KEY_STEPS, key)) g = gain + KEY_STEPS[key];
  else return null;
  return Math.min(r.max, Math.max(r.min, round1(g)));
}
