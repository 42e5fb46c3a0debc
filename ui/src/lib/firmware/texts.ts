// Pure helpers of the update screens and dialogs: versions, sizes, time left and the messages.
import type { Translate } from '$lib/i18n';
import type { Params } from '$lib/i18n/lookup';
import { errorMessage, upgradeFailureMessage, type ErrorMessage } from '$lib/bridge/errors';

export interface TextKey {
  key: string;
  params?: Params;
}

/** The installed firmware version of the connected headset, empty when unknown. */
export function installedVersion(s: { state?: { info?: { firmwareVersion?: unknown } } } | null): string {
  const v = s?.state?.info?.firmwareVersion;
  return v === null || v === undefined ? '' : String(v);
}

const STAGE_KEYS: Record<string, string> = {
  transferring: 'device.transferring',
  download: 'device.dl',
  rebooting: 'device.stageRebooting',
  reconnecting: 'device.stageReconnecting',
  committing: 'device.stageCommitting'
};

/** The label of an update stage, or null for a stage without one. */
export function stageKey(stage: string): string | null {
  return Object.hasOwn(STAGE_KEYS, stage) ? STAGE_KEYS[stage] : null;
}

/** Below this share the estimate is too noisy to show. */
export const TIME_LEFT_MIN_PERCENT = 8;

/** The time-left text from the transfer's start; null when nothing is to be shown. */
export function timeLeft(stage: string, percent: number, startedMs: number | null, nowMs: number): TextKey | null {
  if (stage !== 'transferring' || startedMs === null || !(percent >= TIME_LEFT_MIN_PERCENT)) return null;
  const elapsed = Math.max(0, nowMs - startedMs) / 1000;
  const left = (elapsed * (100 - percent)) / percent;
  if (left < 60) return { key: 'device.timeLeftSoon' };
  return { key: 'device.timeLeft', params: { min: Math.ceil(left / 60) } };
}

/** A file size in megabytes for the page language, at most one decimal. */
export function megabytes(size: number, locale: string): string {
  return new Intl.NumberFormat(locale, { maximumFractionDigits: 1 }).format(size / 1_000_000);
}

export const DIGEST_PREFIX = 12;

export function digestPrefix(sha256: string): string {
  return sha256.slice(0, DIGEST_PREFIX);
}

/** The lead text of the outcome screens. */
export function failureMessage(
  startError: string | null,
  failure: { reason: string; detail?: string | null } | null,
  translate: Translate
): ErrorMessage {
  return startError ? errorMessage(startError, translate) : upgradeFailureMessage(failure, translate);
}

export interface ReportValues {
  headset: string | null;
  firmware: string | null;
  target: string | null;
  failure: { reason: string; detail?: string | null } | null;
  startError: string | null;
}

/** The device lines a failure report starts with. */
export function sendLogMessage(v: ReportValues): string {
  const shown = (text: string | null | undefined) => (text ? text : '—');
  let failure = shown(v.failure?.reason || v.startError);
  if (v.failure?.detail) failure = `${failure} (${v.failure.detail})`;
  const lines = [
    `Headset: ${shown(v.headset)}`,
    `Firmware: ${shown(v.firmware)}`,
    `Update to: ${shown(v.target)}`,
    `Failure: ${failure}`
  ];
  return `\n\n---\nDevice info:\n${lines.join('\n')}`;
}
