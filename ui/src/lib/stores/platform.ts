// The platform kind: from the page address's "platform" parameter, else from the user agent.
export type PlatformKind = 'mac' | 'win' | 'linux' | 'other';

export function platformKind(search: string, userAgent: string): PlatformKind {
  const forced = new URLSearchParams(search).get('platform');
  if (forced === 'mac' || forced === 'win' || forced === 'linux') return forced;
  if (/Macintosh|Mac OS X/.test(userAgent)) return 'mac';
  if (/Windows/.test(userAgent)) return 'win';
  if (/Linux|X11/.test(userAgent)) return 'linux';
  return 'other';
}

export const platform: PlatformKind =
  typeof location === 'undefined' ? 'other' : platformKind(location.search, navigator.userAgent);
