// EQ numbers: gain quantisation and comparison, the maker sets' frequency responses drawn from
// their biquad filters at 48 kHz, and the frequency labels of the graph.

export interface GainRange {
  min: number;
  max: number;
}

export const DEFAULT_FREQS: readonly number[] = [30, 55, 120, 250, 450, 600, 1000, 2500, 4000, 10000];
export const CUSTOM_SET = 63;
export const GAIN_TOLERANCE = 0.02;

/** A gain in the headset's unit of 1/60 dB, within the range; anything not a number is the minimum. */
export function quantiseGain(db: unknown, range: GainRange): number {
  if (typeof db !== 'number' || Number.isNaN(db)) return range.min;
  const limited = Math.min(range.max, Math.max(range.min, db));
  return Math.round(limited * 60) / 60;
}

export const gainEqual = (a: number, b: number): boolean => Math.abs(a - b) < GAIN_TOLERANCE;

export function gainsEqual(a: readonly number[], b: readonly number[]): boolean {
  return a.length === b.length && a.every((g, i) => gainEqual(g, b[i]));
}

export interface Filter {
  type: number;
  hz: number;
  db: number;
  q: number;
}

const f = (type: number, hz: number, db: number, q: number): Filter => ({ type, hz, db, q });

export const makerCurveTable: Readonly<Record<string, Readonly<Record<string, { bands: Filter[] }>>>> = {
  HQZ70: {
    '1': {
      bands: [f(13, 25, -8, 1.5), f(13, 600, 6, 0.7), f(13, 3500, 4.8, 0.87), f(13, 4100, 4.2, 3), f(13, 1200, -4, 1.5)]
    },
    '2': { bands: [f(10, 70, 4.5, 0.25), f(13, 715, 3, 0.7), f(13, 2900, 2.6, 0.7), f(13, 10450, 2.5, 0.7)] },
    '3': { bands: [f(13, 50, 3, 0.71), f(13, 168, -2, 1), f(13, 703, 2, 0.7), f(13, 1945, 1.5, 0.45)] },
    '4': { bands: [f(13, 70, 3, 0.4), f(13, 613, 2, 0.5), f(13, 3368, 2.5, 0.7)] },
    '5': { bands: [f(13, 620, 2, 0.7), f(13, 2175, -4, 3), f(13, 3033, 4, 0.26), f(13, 8550, -3.4, 2.9)] },
    '6': {
      bands: [f(13, 25, -7, 1.5), f(13, 600, 6, 0.7), f(13, 3500, 5.5, 0.75), f(13, 4100, 4.2, 3), f(13, 1200, -3, 1.5)]
    }
  }
};

const RATE = 48000;

function magnitude([k0, k1, k2]: readonly number[], w: number): number {
  return Math.hypot(k0 + k1 * Math.cos(w) + k2 * Math.cos(2 * w), k1 * Math.sin(w) + k2 * Math.sin(2 * w));
}

/** The response in dB of one biquad filter at frequency `hz`. */
export function filterResponseDb(filter: Filter, hz: number): number {
  const A = 10 ** (filter.db / 40);
  const w0 = (2 * Math.PI * filter.hz) / RATE;
  const c = Math.cos(w0);
  const alpha = Math.sin(w0) / (2 * filter.q);
  const s = 2 * Math.sqrt(A) * alpha;
  let b: number[];
  let a: number[];
  if (filter.type === 13) {
    b = [1 + alpha * A, -2 * c, 1 - alpha * A];
    a = [1 + alpha / A, -2 * c, 1 - alpha / A];
  } else if (filter.type === 10) {
    b = [A * (A + 1 - (A - 1) * c + s), 2 * A * (A - 1 - (A + 1) * c), A * (A + 1 - (A - 1) * c - s)];
    a = [A + 1 + (A - 1) * c + s, -2 * (A - 1 + (A + 1) * c), A + 1 + (A - 1) * c - s];
  } else if (filter.type === 11) {
    b = [A * (A + 1 + (A - 1) * c + s), -2 * A * (A - 1 + (A + 1) * c), A * (A + 1 + (A - 1) * c - s)];
    a = [A + 1 - (A - 1) * c + s, 2 * (A - 1 - (A + 1) * c), A + 1 - (A - 1) * c - s];
  } else {
    return 0;
  }
  const w = (2 * Math.PI * hz) / RATE;
  return 20 * Math.log10(magnitude(b, w) / magnitude(a, w));
}

export function curveFamily(model: string | null | undefined): string {
  return (model ?? '').startsWith('HQZ40') ? 'HQZ40' : 'HQZ70';
}

/** The maker set's curve at the given frequencies, to 0.1 dB; null when the model has none. */
export function makerCurve(
  model: string | null | undefined,
  set: number | null | undefined,
  freqs: readonly number[]
): number[] | null {
  if (set === 0) return freqs.map(() => 0);
  if (set === null || set === undefined) return null;
  const family = makerCurveTable[curveFamily(model)];
  const record = family && Object.hasOwn(family, String(set)) ? family[String(set)] : null;
  if (!record) return null;
  return freqs.map(
    (hz) => Math.floor(record.bands.reduce((sum, filter) => sum + filterResponseDb(filter, hz), 0) * 10 + 0.5) / 10
  );
}

/** "30", "1k", "2.5k", "10k". */
export function frequencyLabel(hz: number): string {
  if (hz < 1000) return String(hz);
  const k = hz / 1000;
  return `${Number.isInteger(k) ? k : k.toFixed(1).replace(/\.0$/, '')}k`;
}

/** A gain as the graph shows it: one decimal, a sign, the minus sign U+2212, "0" for zero. */
export function gainValueText(db: number): string {
  const r = Math.round(db * 10) / 10;
  if (r === 0) return '0';
  return r > 0 ? `+${r.toFixed(1)}` : `\u2212${(-r).toFixed(1)}`;
}
