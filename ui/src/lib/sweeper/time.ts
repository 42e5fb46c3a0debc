// The game's two time texts: the clock (whole seconds) and a board time (milliseconds).

const two = (n: number) => String(n).padStart(2, '0');

/** 45 → "00:45". */
export function clockText(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  return `${two(Math.floor(s / 60))}:${two(s % 60)}`;
}

/** 65432 → "01:05.432". */
export function boardTime(ms: number): string {
  const whole = Math.max(0, Math.floor(ms));
  const s = Math.floor(whole / 1000);
  return `${two(Math.floor(s / 60))}:${two(s % 60)}.${String(whole % 1000).padStart(3, '0')}`;
}
