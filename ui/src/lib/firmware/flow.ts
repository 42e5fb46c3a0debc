// FirmwareUpdateFlow: the steps before a headset update starts: the check, the branch picker,
// the preparation dialog, the local file, the LE-link advice and the battery rule.
import { derived, get, writable, type Readable } from 'svelte/store';
import { call } from '$lib/bridge/core';
import { parseErrorText, toApiError } from '$lib/bridge/errors';
import { toasts } from '$lib/bridge/toasts';
import { dongle } from '$lib/stores/dongle';
import { ready, session, snapshot } from '$lib/stores/session';
import { setStep } from '$lib/stores/screen';
import {
  check,
  firmware,
  firmwareError,
  reset as resetCheck,
  type BranchInfo,
  type FirmwareCheckResult
} from '$lib/stores/firmware';
import { start as startUpgrade, targetVersion } from '$lib/stores/upgrade';
import { flowActive } from './active';
import { installedVersion } from './texts';

export interface StagedFile {
  name: string;
  size: number;
  sha256: string;
  variant: string;
}

export type LeRoute = 'required' | 'recommended';

/** The firmware file a user picked: its name and a way to read its bytes. */
export interface PickedFile {
  name: string;
  arrayBuffer(): Promise<ArrayBuffer>;
}

export const MIN_BATTERY = 25;

class FirmwareUpdateFlow {
  readonly active = flowActive;
  readonly checking = writable(false);
  readonly picker = writable<BranchInfo[] | null>(null);
  readonly prep = writable<BranchInfo | null>(null);
  readonly fileConfirm = writable<StagedFile | null>(null);
  readonly prepFile = writable<StagedFile | null>(null);
  readonly leRoute = writable<LeRoute | null>(null);
  readonly current: Readable<string> = derived(snapshot, (s) => installedVersion(s));

  #lastFile: StagedFile | null = null;

  constructor() {
    // The session's end, expected or not, ends whatever the flow had open.
    session.onEnded(() => this.abandon());
  }

  async start(force = false): Promise<void> {
    if (get(this.active) || !get(ready)) return;
    this.#lastFile = null;
    this.leRoute.set(null);
    const onLe = get(dongle.headsetViaDongle) && get(dongle.live)?.controlTarget?.route === 'le';
    if (get(dongle.headsetUpdateBlocked)) {
      if (onLe) this.leRoute.set('required');
      else toasts.info('device.updateNotOverRoute');
      return;
    }
    if (onLe && !force) {
      this.leRoute.set('recommended');
      return;
    }
    if (this.#batteryTooLow()) return;

    this.active.set(true);
    this.checking.set(true);
    resetCheck();
    await check();
    this.checking.set(false);
    // the session ended while the check ran
    if (!get(this.active)) return;

    const error = get(firmwareError);
    if (error) {
      const { key, detail } = parseErrorText(error);
      toasts.error({ code: key, detail });
      this.active.set(false);
      return;
    }
    const answer: FirmwareCheckResult | null = get(firmware);
    const branches = Array.isArray(answer?.branches) ? answer.branches : [];
    const current = get(this.current);
    const candidates = branches.filter((b) => b.latest_version !== current);
    if (candidates.length === 0) {
      toasts.info('status_firmware_up_to_date');
      this.active.set(false);
    } else if (branches.length === 1) {
      this.choose(candidates[0]);
    } else {
      this.picker.set(branches);
    }
  }

  async startFile(file: PickedFile): Promise<void> {
    if (get(this.active) || !get(ready)) return;
    this.leRoute.set(null);
    if (get(dongle.headsetUpdateBlocked)) {
      toasts.info('device.updateNotOverRoute');
      return;
    }
    if (this.#batteryTooLow()) return;

    this.active.set(true);
    try {
      const bytes = new Uint8Array(await file.arrayBuffer());
      const staged = await call<Omit<StagedFile, 'name'>>('stage_firmware_file', bytes);
      if (!get(this.active)) return;
      this.fileConfirm.set({
        name: file.name,
        size: Number(staged?.size ?? bytes.length),
        sha256: String(staged?.sha256 ?? ''),
        variant: String(staged?.variant ?? '')
      });
    } catch (e) {
      if (!get(this.active)) return;
      toasts.error(toApiError(e));
      this.active.set(false);
    }
  }

  confirmFile(): void {
    const file = get(this.fileConfirm);
    if (!file) return;
    this.prepFile.set(file);
    this.fileConfirm.set(null);
  }

  choose(branch: BranchInfo): void {
    this.picker.set(null);
    this.prep.set(branch);
  }

  install(): void {
    const branch = get(this.prep);
    const file = get(this.prepFile);
    if (!branch && !file) return;
    this.prep.set(null);
    this.prepFile.set(null);
    this.#lastFile = branch ? null : file;
    targetVersion.set(branch ? branch.latest_version : '');
    setStep('updating');
    this.active.set(false);
    void startUpgrade(branch ? branch.id : 'file');
  }

  /** Again after a failure: the same local file without sending it again, else a new check. */
  retry(): void {
    if (this.#lastFile && !get(this.active) && get(ready)) {
      this.active.set(true);
      this.prepFile.set(this.#lastFile);
      return;
    }
    void this.start();
  }

  abandon(): void {
    this.picker.set(null);
    this.prep.set(null);
    this.fileConfirm.set(null);
    this.prepFile.set(null);
    this.leRoute.set(null);
    this.active.set(false);
  }

  #batteryTooLow(): boolean {
    const level = get(snapshot)?.state?.battery?.percent;
    if (typeof level === 'number' && level < MIN_BATTERY) {
      toasts.info('toast_battery_too_low');
      return true;
    }
    return false;
  }
}

export const flow = new FirmwareUpdateFlow();
export type { FirmwareUpdateFlow };
