// The second line of the lab's firmware row: the installed version and what the last check offers.
import type { Params } from '$lib/i18n/lookup';
import type { Offer } from '$lib/stores/firmware';

export function firmwareLine(version: string | null, offer: Offer | null): { key: string; params?: Params } {
  if (!version) return { key: 'lab_firmware_sub' };
  if (offer?.target)
    return { key: 'lab.fwAvailable', params: { current: version, version: offer.target.latest_version } };
  if (offer?.action.kind === 'none') return { key: 'lab_firmware_version_latest_fmt', params: { 1: version } };
  return { key: 'lab_firmware_version_fmt', params: { 1: version } };
}
