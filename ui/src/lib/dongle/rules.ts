// What the dongle screens derive from the live record and the update record: pure functions of
// their inputs, so each rule can be read and tested on its own.
import type { Translate } from '$lib/i18n';
import { errorMessage } from '$lib/bridge/errors';
import { linkCodecLabel, sampleRateLabel } from '$lib/headset/labels';
import {
  callLock,
  dongleHeadsetName,
  type DongleLive,
  type DongleMode,
  type DongleSummary,
  type DongleUpdate,
  type TransportPolicy
} from '$lib/stores/dongle';

export const MODES: readonly DongleMode[] = ['hq', 'gaming', 'broadcast'];
export const POLICIES: readonly TransportPolicy[] = ['auto', 'classic', 'le'];
const DASH = '—';

const LINK_KEYS: Record<string, string> = {
  classic: 'dongle.link.classic',
  le: 'dongle.link.le',
  broadcast: 'dongle.link.broadcast',
  classic_voice: 'dongle.link.classic_voice'
};

/** The translation key of a link, or null for none or an unknown one. */
export function linkKey(transport: string | null | undefined): string | null {
  return transport && Object.hasOwn(LINK_KEYS, transport) ? LINK_KEYS[transport] : null;
}

/** A mode change is under way: sent from here, or asked of the dongle and not reached yet. */
export function modeChanging(live: DongleLive | null, busy: boolean): boolean {
  if (busy) return true;
  if (!live?.requestedMode) return false;
  return live.requestedMode !== live.mode || live.transitioning === true;
}

export function modeCardDisabled(live: DongleLive | null, busy: boolean): boolean {
  return !live?.canSetMode || callLock(live) === 'lock' || modeChanging(live, busy);
}

export function tileDisabled(mode: DongleMode, live: DongleLive | null, busy: boolean): boolean {
  return modeCardDisabled(live, busy) || (mode === 'broadcast' && callLock(live) === 'warn');
}

export function policyDisabled(live: DongleLive | null, busy: boolean): boolean {
  return modeCardDisabled(live, busy) || live?.mode === 'broadcast';
}

export type ModeChoice = 'nothing' | 'broadcast-dialog' | 'send';

/** What choosing a mode tile does. */
export function chooseMode(mode: DongleMode, live: DongleLive | null): ModeChoice {
  if (!live || mode === live.mode) return 'nothing';
  if (mode === 'broadcast' && live.transportPolicy === 'classic') return 'broadcast-dialog';
  return 'send';
}

/** The note under the tiles: a translation key, and whether it offers the switch to Classic. */
export function modeNote(live: DongleLive | null, busy: boolean): { key: string; useClassic: boolean } | null {
  if (!live) return null;
  const lock = callLock(live);
  if (lock === 'lock') return { key: live.call ? 'dongle.callLock' : 'dongle.micLock', useClassic: false };
  if (lock === 'warn') return { key: live.call ? 'dongle.callWarn' : 'dongle.micWarn', useClassic: false };
  if (live.mode === 'hq' && live.activeTransport === 'le' && live.codec === 'lc3' && !modeChanging(live, busy)) {
    return { key: 'dongle.musicOnLc3', useClassic: true };
  }
  if (live.mode === 'broadcast' && live.broadcastStreaming !== true) {
    return { key: 'dongle.broadcastIdle', useClassic: false };
  }
  return live.mode ? { key: `dongle.modeHelp.${live.mode}`, useClassic: false } : null;
}

export interface StatusFigures {
  mode: string;
  intent: string | null;
  codec: string;
  profile: string | null;
  detail: string | null;
}

const PROFILE_KEYS: Record<string, string> = { hq: 'dongle.profile.hq', low_latency: 'dongle.profile.lowLatency' };

/** The three figures of the status card other than the firmware. */
export function statusFigures(live: DongleLive | null, t: Translate): StatusFigures {
  const mode = live?.mode ?? null;
  const codec = live ? linkCodecLabel(live.codec, live.adaptiveMode) : null;
  let profile: string | null = null;
  let detail: string | null = null;
  if (live && codec) {
    const adaptive = live.adaptiveMode ?? '';
    profile = Object.hasOwn(PROFILE_KEYS, adaptive) ? t(PROFILE_KEYS[adaptive]) : null;
    const link = linkKey(live.activeTransport);
    const parts = [
      sampleRateLabel(live.radioRateHz),
      link ? t(link) : null,
      live.usbMicrophone ? t('dongle.micOn') : null
    ];
    detail = parts.filter((p) => p !== null).join(' · ') || null;
  }
  return {
    mode: mode ? t(`dongle.mode.${mode}`) : DASH,
    intent: mode === 'hq' || mode === 'gaming' ? t(`dongle.intent.${mode}`) : null,
    codec: codec ?? DASH,
    profile,
    detail
  };
}

/** The headset line of the list card; `sessionHere` is true while the page's session is this route. */
export function headsetLine(live: DongleLive | null, sessionHere: boolean, t: Translate): string {
  if (!live) return t('dongle.noHeadset');
  if (live.pairing) return t('dongle.headsetSearching');
  if (live.connection === 'connecting') return t('dongle.headsetConnecting');
  const name = dongleHeadsetName(live, t);
  if (name === null) return t('dongle.noHeadset');
  if (sessionHere) return `${name} · ${t('dongle.headsetOpen')}`;
  const link = linkKey(live.peer?.activeTransport);
  return link ? `${name} · ${t(link)}` : name;
}

/** Why the maker's headset on the dongle cannot be opened from here, as a key, or null. */
export function whyLine(live: DongleLive | null): string | null {
  const peer = live?.peer;
  if (!live || !peer?.connected || !peer.tovra || live.headsetRoute) return null;
  if (!live.tunnel) return 'dongle.headsetViaLater';
  return peer.activeTransport !== 'classic' ? 'dongle.headsetViaClassic' : null;
}

const CALL_CODECS = new Set(['msbc', 'cvsd', 'swb']);

/** The codecs of the about dialog: music codecs by name, each name once. */
export function aboutCodecs(codecs: readonly string[] | null | undefined): string | null {
  const names: string[] = [];
  for (const codec of codecs ?? []) {
    if (CALL_CODECS.has(codec)) continue;
    const name = linkCodecLabel(codec);
    if (name && !names.includes(name)) names.push(name);
  }
  return names.length ? names.join(', ') : null;
}

/** The six rows of the about dialog, as label key and value; a missing value shows "—". */
export function aboutValues(summary: DongleSummary | null, firmware: string | null, t: Translate): [string, string][] {
  const live = summary?.live ?? null;
  const channel = live?.channel;
  return [
    ['device.fw', firmware ?? t('about_unknown')],
    ['dongle.aboutBuild', live?.buildId != null ? String(live.buildId) : DASH],
    ['dongle.aboutChannel', channel ? t(`dongle.channel.${channel}`) : DASH],
    ['dongle.aboutAddress', summary?.deviceId ?? DASH],
    ['dongle.aboutCodecs', aboutCodecs(live?.codecs) ?? DASH],
    ['dongle.aboutUsb', summary?.product || DASH]
  ];
}

export type Ring = 'fill' | 'full' | 'sweep' | 'empty';
export type Dot = 'good' | 'bad' | 'accent' | 'none';
export type UpdateButton = 'cancel-update' | 'cancel' | 'start' | 'back' | 'check';

export interface UpdateView {
  ring: Ring;
  pct: number;
  dot: Dot;
  title: string;
  text: string | null;
  body: string | null;
  keep: boolean;
  buttons: UpdateButton[];
  /** Cancel of a running update can still stop it in this phase. */
  cancellable: boolean;
}

const CANCELLABLE = new Set(['preparing', 'connecting', 'transferring']);

/** Everything the update sub-page shows for an update record. */
export function updateView(update: DongleUpdate, t: Translate): UpdateView {
  const view: UpdateView = {
    ring: 'empty',
    pct: 0,
    dot: 'none',
    title: t('dongle.updateTitle'),
    text: null,
    body: null,
    keep: false,
    buttons: [],
    cancellable: false
  };
  switch (update.stage) {
    case 'idle':
      view.buttons = ['back', 'check'];
      break;
    case 'checking':
      view.ring = 'sweep';
      view.dot = 'accent';
      view.text = t('upgrade_state_checking');
      break;
    case 'checked': {
      const c = update.check;
      if (c.decision === 'update') {
        view.text = t('dongle.updateAvailable', { v: c.latest ?? DASH });
        view.body = t('dongle.updateBody');
        view.buttons = ['cancel', 'start'];
      } else {
        if (c.decision === 'up_to_date') {
          view.text = t('dongle.upToDate', { v: c.latest ?? c.current ?? DASH });
        } else if (c.decision === 'not_updatable') {
          const key = `dongle.notUpdatable.${c.reason ?? 'unknown_version'}`;
          const text = t(key);
          view.text = text === key ? t('dongle.notUpdatable.unknown_version') : text;
        }
        view.buttons = ['back'];
      }
      break;
    }
    case 'running':
      view.dot = 'accent';
      if (update.phase === 'transferring') {
        view.ring = 'fill';
        view.pct = update.pct;
        view.title = `${update.pct} %`;
      } else {
        view.ring = 'sweep';
      }
      view.text = t(`dongle.phase.${update.phase}`);
      view.keep = true;
      view.buttons = ['cancel-update'];
      view.cancellable = CANCELLABLE.has(update.phase);
      break;
    case 'done':
      view.ring = 'full';
      view.pct = 100;
      view.dot = 'good';
      view.title = t('device.completeTitle');
      view.text = update.version ? t('dongle.updateDone', { v: update.version }) : t('dongle.updateDoneNoVersion');
      view.buttons = ['back'];
      break;
    case 'failed': {
      const cancelled = update.reason === 'user_aborted';
      view.dot = 'bad';
      view.title = t(cancelled ? 'device.cancelTitle' : 'device.failTitle');
      view.text = t(cancelled ? 'dongle.updateCancelled' : 'dongle.updateFailedBody');
      view.buttons = ['back', 'check'];
      break;
    }
    case 'error':
      view.dot = 'bad';
      view.text = errorMessage(update.error.code, t).message;
      view.buttons = ['back', 'check'];
      break;
  }
  return view;
}
