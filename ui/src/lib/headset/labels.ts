// Pure texts and numbers of the headset controls: codec and rate labels, signal ratings,
// addresses, broadcast ids and codes, transparency steps and prompt volume positions.

const CODECS: Record<string, string> = {
  sbc: 'SBC',
  aac: 'AAC',
  aptX: 'aptX',
  aptXHd: 'aptX HD',
  aptXAdaptive: 'aptX Adaptive',
  leAptXAdaptive: 'aptX Adaptive (LE Audio)',
  lc3: 'LC3'
};

/** The codec of the headset's streaming slice, or null. */
export function codecLabel(
  streaming: { codec?: string | null; lossless?: boolean | null } | null | undefined
): string | null {
  const codec = streaming?.codec;
  if (!codec || !Object.hasOwn(CODECS, codec)) return null;
  return streaming?.lossless === true ? `${CODECS[codec]} (lossless)` : CODECS[codec];
}

const LINK_CODECS: Record<string, string> = {
  sbc: 'SBC',
  aptx: 'aptX',
  aptx_hd: 'aptX HD',
  aptx_adaptive: 'aptX Adaptive',
  aptx_lite: 'aptX Lite',
  lc3: 'LC3',
  le_aptx_adaptive: 'aptX Adaptive',
  msbc: 'mSBC',
  cvsd: 'CVSD',
  swb: 'Super Wideband'
};

/** The codec of a dongle's link record, or null. */
export function linkCodecLabel(codec: string | null | undefined, adaptiveMode?: string | null): string | null {
  if (!codec || codec === 'none' || codec === 'unknown') return null;
  if (codec === 'aptx_adaptive' && adaptiveMode === 'lossless') return 'aptX Lossless';
  return Object.hasOwn(LINK_CODECS, codec) ? LINK_CODECS[codec] : null;
}

export function sampleRateLabel(hz: number | null | undefined): string | null {
  if (!hz) return null;
  const k = hz / 1000;
  return `${Number.isInteger(k) ? k : k.toFixed(1)} kHz`;
}

export type SignalRating = 'strong' | 'good' | 'weak' | 'poor' | 'unknown';

export function signalRating(rssi: number): SignalRating {
  if (rssi === 127) return 'unknown';
  if (rssi >= -60) return 'strong';
  if (rssi >= -75) return 'good';
  if (rssi >= -85) return 'weak';
  return 'poor';
}

/** A headset id as an address: six upper-case pairs when it is 12 hexadecimal digits. */
export function addressText(id: string): string {
  const digits = id.replace(/^dongle:/, '').replace(/[:-]/g, '');
  if (/^[0-9a-fA-F]{12}$/.test(digits)) return digits.toUpperCase().match(/../g)!.join(':');
  return id;
}

export function broadcastIdText(id: number): string {
  return (id >>> 0).toString(16).toUpperCase().padStart(6, '0').slice(-6);
}

export const utf8Bytes = (text: string): number => new TextEncoder().encode(text).length;

/** A broadcast code is 1 to 16 bytes of UTF-8, taken as typed. */
export function broadcastCodeOk(code: string): boolean {
  const n = utf8Bytes(code);
  return n >= 1 && n <= 16;
}

/** A whole dB value: "0 dB", "+3 dB", "−6 dB". */
export function gainText(db: number): string {
  const n = Math.round(db);
  if (n === 0) return '0 dB';
  return n > 0 ? `+${n} dB` : `\u2212${-n} dB`;
}

export interface LeakthroughConfig {
  steps: number;
  stepSizeDb: number;
  minGainDb: number;
}

export function clampStep(x: number, config: LeakthroughConfig | null): number {
  const n = Math.round(x);
  if (!config) return Math.max(1, n);
  return Math.min(Math.max(1, config.steps), Math.max(1, n));
}

export function transparencyGain(step: number, config: LeakthroughConfig): number {
  return config.minGainDb + (Math.max(1, step) - 1) * config.stepSizeDb;
}

export function neutralStep(config: LeakthroughConfig): number {
  if (config.stepSizeDb <= 0) return 1;
  return clampStep(Math.round((0 - config.minGainDb) / config.stepSizeDb) + 1, config);
}

export interface PromptRange {
  minDb: number;
  maxDb: number;
  stepDb: number;
}

export function promptPositions(r: PromptRange): number {
  return r.stepDb > 0 && r.maxDb >= r.minDb ? Math.floor((r.maxDb - r.minDb) / r.stepDb) + 1 : 1;
}

const limit = (x: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, x));

export function promptDbAt(r: PromptRange, position: number): number {
  const p = limit(Math.trunc(position), 0, promptPositions(r) - 1);
  return limit(r.minDb + p * r.stepDb, r.minDb, Math.max(r.maxDb, r.minDb));
}

export function promptPositionOf(r: PromptRange, db: number): number {
  if (r.stepDb === 0) return 0;
  const p = Math.floor((db - r.minDb + Math.trunc(r.stepDb / 2)) / r.stepDb);
  return limit(p, 0, promptPositions(r) - 1);
}

export const PROMPT_DEFAULT_DB = -25;
