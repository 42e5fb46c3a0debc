// Pure helpers that make sense of a headset: model from its Bluetooth name, picture, gain
// range, firmware version texts, device updates and the names to show.

export type Model = 'HQZ70.3' | 'HQZ40';
export type Slug = 'hqz703' | 'hqz40';

export const MODELS: readonly Model[] = ['HQZ70.3', 'HQZ40'];

const SLUGS: Record<Model, Slug> = { 'HQZ70.3': 'hqz703', HQZ40: 'hqz40' };

export const PRODUCT_PICTURES: Record<Slug, string> = {
  hqz703: '/assets/products/HQZ70.3-hi.png',
  hqz40: '/assets/products/HQZ40-hi.png'
};
export const DEFAULT_PICTURE = PRODUCT_PICTURES.hqz703;

export const SLICES = [
  'info',
  'battery',
  'anc',
  'eq',
  'multipoint',
  'streaming',
  'promptVolume',
  'name',
  'auracast'
] as const;
export type SliceName = (typeof SLICES)[number];

/** The model a Bluetooth name stands for: the code alone or after a blank, any case. */
export function modelFromName(name: string | null | undefined): Model | null {
  const n = (name ?? '').trim().toLowerCase();
  for (const model of MODELS) {
    const code = model.toLowerCase();
    if (n === code || n.endsWith(` ${code}`)) return model;
  }
  return null;
}

export function modelSlug(model: string | null | undefined): Slug | null {
  return model && Object.hasOwn(SLUGS, model) ? SLUGS[model as Model] : null;
}

/** The product picture for a slug, a model code or a Bluetooth name. */
export function productPicture(text: string | null | undefined): string {
  if (text && Object.hasOwn(PRODUCT_PICTURES, text)) return PRODUCT_PICTURES[text as Slug];
  const slug = modelSlug(modelFromName(text));
  return slug ? PRODUCT_PICTURES[slug] : DEFAULT_PICTURE;
}

/** The form of a picture that reads on the theme's background (light lines on the dark one). */
export function themedPicture(path: string, theme: 'light' | 'dark'): string {
  return theme === 'dark' ? path.replace(/(\.\w+)$/, '-dark$1') : path;
}

export function gainRange(model: string | null | undefined): { min: number; max: number } {
  return model === 'HQZ40' ? { min: -5, max: 3 } : { min: -5, max: 5 };
}

export function transparencySupported(model: string | null | undefined): boolean {
  return model !== 'HQZ40';
}

/** The first run of three dot-joined digit groups inside a text. */
export function extractVersion(text: string | null | undefined): string | null {
  const m = /\d+\.\d+\.\d+/.exec(text ?? '');
  return m ? m[0] : null;
}

/** Compares dotted versions part by part; a part that is not all digits counts as 0. */
export function compareVersions(a: string, b: string): -1 | 0 | 1 {
  const parts = (t: string) => t.split('.').map((p) => (/^\d+$/.test(p) ? Number(p) : 0));
  const pa = parts(a);
  const pb = parts(b);
  for (let i = 0; i < Math.max(pa.length, pb.length); i++) {
    const d = (pa[i] ?? 0) - (pb[i] ?? 0);
    if (d !== 0) return d < 0 ? -1 : 1;
  }
  return 0;
}

// Snapshot shapes, loose on purpose: the core owns them and the page reads only a few fields.
// eslint-disable-next-line @typescript-eslint/no-explicit-any -- the one loose type, named once
export type Loose = any;
export type DeviceState = Record<string, Loose>;
export interface DeviceSnapshot {
  deviceId: string;
  btName: string;
  state: DeviceState;
  [key: string]: Loose;
}
export interface DeviceUpdate {
  type: string;
  data: Loose;
}

/** The snapshot after one device update; anything but a slice leaves it unchanged. */
export function applyDeviceUpdate<S extends DeviceSnapshot>(snapshot: S, update: DeviceUpdate): S {
  if (!(SLICES as readonly string[]).includes(update.type)) return snapshot;
  if (snapshot.state?.[update.type] === update.data) return snapshot;
  return { ...snapshot, state: { ...snapshot.state, [update.type]: update.data } };
}

export function featureVersion(state: DeviceState | null | undefined, id: number): number | null {
  const list = state?.info?.features?.features;
  if (!Array.isArray(list)) return null;
  const entry = list.find((f) => f?.id === id);
  return entry && typeof entry.version === 'number' ? entry.version : null;
}

export function firmwareText(state: DeviceState | null | undefined): string {
  const info = state?.info;
  if (info?.firmwareVersion != null && info.firmwareVersion !== '') return String(info.firmwareVersion);
  if (typeof info?.appVersionRaw === 'string' && info.appVersionRaw !== '') {
    return extractVersion(info.appVersionRaw) ?? info.appVersionRaw;
  }
  return '';
}

export interface DeviceInfo {
  id: string;
  name: string;
  model: string;
  fw_version: string;
  battery_pct: number;
}

export function deviceInfo(snapshot: DeviceSnapshot): DeviceInfo {
  return {
    id: snapshot.deviceId,
    name: snapshot.btName,
    model: modelFromName(snapshot.btName) ?? '',
    fw_version: firmwareText(snapshot.state),
    battery_pct: snapshot.state?.battery?.percent ?? 0
  };
}

export function sliceName(slice: { prefix?: string | null; model?: string | null }): string {
  const model = slice.model ?? '';
  return slice.prefix ? `${slice.prefix} ${model}` : model;
}

export function displayName(snapshot: DeviceSnapshot): string {
  const name = snapshot.state?.name;
  return name ? sliceName(name) : snapshot.btName;
}

export function isEnded(status: { state?: string } | null | undefined): boolean {
  return status?.state === 'lost' || status?.state === 'closed';
}
