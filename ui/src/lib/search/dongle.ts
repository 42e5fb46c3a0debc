// What the search screen shows of the attached dongle: whether it can pair, the headset that is
// on it without a route yet, and the route that joins the list.
import { dongleHeadsetName, type DongleLive } from '$lib/stores/dongle';
import type { DongleRoute } from '$lib/stores/discovery';

type Translate = (key: string) => string;

/** The dongle can pair: it says so and no headset is connected to it. */
export function dongleCanPair(live: DongleLive | null): boolean {
  return live?.canPair === true && live.peer?.connected !== true;
}

const BLOCKED: Record<string, string> = {
  dongle_target_call: 'dongle.targetBlocked.call',
  upgrade_in_progress: 'dongle.targetBlocked.updating',
  dongle_target_busy: 'dongle.targetBlocked.busy'
};

export interface DongleOnlyHeadset {
  name: string;
  /** Translation key of why it cannot be opened now, or null. */
  blocked: string | null;
}

/** The maker's headset on the dongle that has no route through the tunnel yet, or null. */
export function dongleOnlyHeadset(live: DongleLive | null, translate: Translate): DongleOnlyHeadset | null {
  if (!live?.tunnel || live.headsetRoute || !live.peer?.connected || !live.peer.tovra) return null;
  const name = dongleHeadsetName(live, translate) ?? translate('dongle.headsetTovra');
  const target = live.controlTarget;
  if (target) {
    if (target.available) return null;
    const reason = target.reason ?? '';
    return { name, blocked: Object.hasOwn(BLOCKED, reason) ? BLOCKED[reason] : 'dongle.targetBlocked.other' };
  }
  return live.peer.activeTransport === 'classic' ? null : { name, blocked: null };
}

/** The headset route of the dongle as a list record to merge, or null without one. */
export function dongleRoute(live: DongleLive | null, translate: Translate): DongleRoute | null {
  if (!live?.headsetRoute) return null;
  return {
    id: live.headsetRoute,
    name: dongleHeadsetName(live, translate) ?? translate('dongle.headsetTovra'),
    address: live.peer?.address ?? null
  };
}
