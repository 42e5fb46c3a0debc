// The size and time texts of the soundscape screen, its announcement and the storage row.

const UNITS = ['B', 'kB', 'MB', 'GB'] as const;

/** A byte count in decimal units, written with the number conventions of `locale`. */
export function sizeText(bytes: number, locale: string): string {
  let value = Number.isFinite(bytes) && bytes > 0 ? bytes : 0;
  let unit = 0;
  while (value >= 1000 && unit < UNITS.length - 1) {
    value /= 1000;
    unit++;
  }
  const decimals = unit === 0 || value >= 10 ? 0 : 1;
  const number = new Intl.NumberFormat(locale, { maximumFractionDigits: decimals }).format(value);
  return `${number} ${UNITS[unit]}`;
}

/** Whole seconds of a millisecond value as minutes and seconds, "03:07" or "125:00". */
export function timeText(ms: number): string {
  const total = Math.floor(Number.isFinite(ms) && ms > 0 ? ms / 1000 : 0);
  const pad = (n: number) => String(n).padStart(2, '0');
  return `${pad(Math.floor(total / 60))}:${pad(total % 60)}`;
}
