// AppUpdateStore: checks for a newer version of the application and installs it, through the
// shell's signed updater on the stable channel or the core's staging commands, then restarts.
import { get } from 'svelte/store';
import { call, on, EventNames, hasBackend, type Unlisten } from '$lib/bridge/core';
import { errorText } from '$lib/bridge/errors';
import { dongle } from '$lib/stores/dongle';
import {
  DFU_IN_PROGRESS,
  DONGLE_DFU_IN_PROGRESS,
  appVersion,
  updateChannel,
  updateError,
  updatePhase,
  updatePromptOpen,
  updateProgress,
  updateVersion
} from '$lib/settings/appUpdate';

/** The shell updater's answer to a check: a handle (resource id) on the update it found. */
export interface UpdateHandle {
  rid: number;
  version: string;
}

/** One event of a stable download, as the shell sends it to the call's listener. */
export type DownloadEvent =
  | { event: 'Started'; data: { contentLength?: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished'; data?: unknown };

/** What the store needs of the shell and the core. */
export interface UpdateDeps {
  inShell: boolean;
  call<T = unknown>(name: string, args?: Record<string, unknown>): Promise<T>;
  on<T = unknown>(name: string, handler: (payload: T) => void): Promise<Unlisten>;
  /** A listener for one call's events: its id goes with the call, `stop` removes it. */
  channel(handler: (event: DownloadEvent) => void): Promise<{ id: number; stop: Unlisten }>;
  dongleUpdating(): boolean;
}

const NO_RELEASE = 'Could not fetch a valid release JSON';

type Pending = { kind: 'staging' } | { kind: 'stable'; handle: UpdateHandle } | null;

export function createAppUpdate(deps: UpdateDeps) {
  let pending: Pending = null;

  // A handle the page no longer needs is released, so the shell drops its download too.
  function setPending(next: Pending) {
    const before = pending;
    pending = next;
    if (before?.kind === 'stable' && (next?.kind !== 'stable' || next.handle.rid !== before.handle.rid)) {
      deps.call('plugin:resources|close', { rid: before.handle.rid }).catch(() => {});
    }
  }

  async function detectUpdateChannel(): Promise<'stable' | 'staging'> {
    if (!deps.inShell) return 'stable';
    try {
      const answer = await deps.call<string>('update_channel');
      const channel = answer === 'staging' ? 'staging' : 'stable';
      updateChannel.set(channel);
      return channel;
    } catch {
      return 'stable';
    }
  }

  async function loadAppVersion(): Promise<void> {
    if (!deps.inShell) return;
    try {
      const version = await deps.call<string>('plugin:app|version');
      if (typeof version === 'string') appVersion.set(version);
    } catch {
      // the card keeps what it showed
    }
  }

  async function check(silent = false): Promise<void> {
    if (!deps.inShell) {
      if (!silent) updatePhase.set('idle');
      return;
    }
    updateError.set(null);
    if (!silent) updatePhase.set('checking');
    const nothing = () => {
      setPending(null);
      if (!silent) updatePhase.set('uptodate');
    };
    try {
      if ((await detectUpdateChannel()) === 'staging') {
        const version = await deps.call<string | null>('staging_update_check');
        if (typeof version === 'string') {
          setPending({ kind: 'staging' });
          updateVersion.set(version);
          updatePhase.set('available');
        } else nothing();
        return;
      }
      const handle = await deps.call<UpdateHandle | null>('plugin:updater|check');
      if (handle && typeof handle === 'object') {
        setPending({ kind: 'stable', handle });
        updateVersion.set(handle.version);
        updatePhase.set('available');
      } else nothing();
    } catch (e) {
      setPending(null);
      const text = errorText(e);
      if (text.includes(NO_RELEASE)) {
        if (!silent) updatePhase.set('uptodate');
      } else if (!silent) {
        updateError.set(text);
        updatePhase.set('error');
      }
    }
  }

  function refuse(reason = DFU_IN_PROGRESS) {
    updateError.set(reason);
    updatePhase.set('error');
  }

  async function installStaging(): Promise<void> {
    let stop: Unlisten | null = null;
    try {
      stop = await deps.on<{ percent: number }>(EventNames.appUpdateProgress, (p) => {
        if (typeof p?.percent === 'number') updateProgress.set(p.percent);
      });
      await deps.call('staging_update_install');
    } finally {
      await stop?.().catch(() => {});
    }
    updateProgress.set(100);
  }

  async function installStable(handle: UpdateHandle): Promise<void> {
    let total = 0;
    let received = 0;
    const { id, stop } = await deps.channel((e) => {
      if (e.event === 'Started') total = e.data?.contentLength ?? 0;
      else if (e.event === 'Progress') {
        received += e.data.chunkLength;
        if (total > 0) updateProgress.set(Math.round((received * 100) / total));
      } else if (e.event === 'Finished') updateProgress.set(100);
    });
    try {
      await deps.call('plugin:updater|download_and_install', { rid: handle.rid, onEvent: id });
    } finally {
      await stop().catch(() => {});
    }
  }

  async function install(): Promise<void> {
    const update = pending;
    if (!update) return;
    updateError.set(null);
    updateProgress.set(0);
    // An install ends in a restart: never under a running headset or dongle update.
    if (deps.dongleUpdating()) return refuse(DONGLE_DFU_IN_PROGRESS);
    try {
      if ((await deps.call<boolean>('upgrade_active')) === true) return refuse();
    } catch {
      return refuse();
    }
    updatePhase.set('downloading');
    try {
      if (update.kind === 'staging') await installStaging();
      else await installStable(update.handle);
      await deps.call('plugin:process|restart');
    } catch (e) {
      updateError.set(errorText(e));
      updatePhase.set('error');
    }
  }

  async function startupUpdateCheck(): Promise<void> {
    await loadAppVersion();
    await check(true);
    if (get(updatePhase) === 'available') updatePromptOpen.set(true);
  }

  function closeUpdatePrompt() {
    updatePromptOpen.set(false);
  }

  return { check, install, startupUpdateCheck, detectUpdateChannel, loadAppVersion, closeUpdatePrompt };
}

function shellChannel(handler: (event: DownloadEvent) => void): Promise<{ id: number; stop: Unlisten }> {
  const shell = window.__TOVRA_INTERNALS__;
  if (!shell) return Promise.reject({ code: 'internal', detail: 'not in the shell' });
  const name = 'app-update://download';
  return shell
    .listen(name, (e) => handler(e.payload as DownloadEvent))
    .then((id) => ({ id, stop: () => shell.unlisten(name, id).then(() => {}) }));
}

/** The page's one AppUpdateStore. */
export const appUpdate = createAppUpdate({
  inShell: hasBackend,
  call: (name, args) => call(name, args),
  on,
  channel: shellChannel,
  dongleUpdating: () => get(dongle.updateRunning)
});
