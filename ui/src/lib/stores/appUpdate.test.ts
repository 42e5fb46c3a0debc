import { beforeEach, describe, expect, it } from 'vitest';
import { get } from 'svelte/store';
import { createAppUpdate, type DownloadEvent, type UpdateDeps } from './appUpdate';
import {
  appVersion,
  updateChannel,
  updateError,
  updatePhase,
  updatePromptOpen,
  updateProgress,
  updateVersion
} from '$lib/settings/appUpdate';

type Handler = (payload: unknown) => void;

// The shell and the core as the store sees them: answers and failures per command, a record of
// calls, and the listeners the store holds; a command may be held until the test lets it answer.
function fakeDeps(answers: Record<string, unknown> = {}, failures: Record<string, unknown> = {}) {
  const calls: { name: string; args?: Record<string, unknown> }[] = [];
  const listeners = new Map<string, Handler>();
  const held = new Map<string, () => void>();
  let channel: ((e: DownloadEvent) => void) | null = null;
  let dongleUpdating = false;
  const deps: UpdateDeps = {
    inShell: true,
    async call<T>(name: string, args?: Record<string, unknown>) {
      calls.push({ name, args });
      if (held.has(name)) await new Promise<void>((r) => held.set(name, r));
      if (name in failures) throw failures[name];
      return (answers[name] ?? null) as T;
    },
    async on<T>(name: string, handler: (p: T) => void) {
      listeners.set(name, handler as Handler);
      return async () => void listeners.delete(name);
    },
    async channel(handler) {
      channel = handler;
      return { id: 9, stop: async () => void (channel = null) };
    },
    dongleUpdating: () => dongleUpdating
  };
  return {
    deps,
    calls,
    names: () => calls.map((c) => c.name),
    answers,
    failures,
    listeners,
    hold: (name: string) => held.set(name, () => {}),
    release: (name: string) => {
      const r = held.get(name);
      held.delete(name);
      r?.();
    },
    send: (e: DownloadEvent) => channel?.(e),
    hasChannel: () => channel !== null,
    setDongleUpdating: (on: boolean) => (dongleUpdating = on)
  };
}

const flush = () => new Promise((r) => setTimeout(r, 0));
const NO_RELEASE = 'Could not fetch a valid release JSON';

beforeEach(() => {
  updatePhase.set('idle');
  updateVersion.set(null);
  updateProgress.set(0);
  updateError.set(null);
  appVersion.set('');
  updatePromptOpen.set(false);
  updateChannel.set('stable');
});

describe('update check', () => {
  it('outside the shell ends idle and asks nothing', async () => {
    const f = fakeDeps();
    const store = createAppUpdate({ ...f.deps, inShell: false });
    updatePhase.set('error');
    await store.check(false);
    expect(get(updatePhase)).toBe('idle');
    await store.startupUpdateCheck();
    expect(get(appVersion)).toBe('');
    expect(await store.detectUpdateChannel()).toBe('stable');
    expect(f.calls).toEqual([]);
  });

  it.each([
    // silent, the plug-in's answer or failure, phase, error
    [true, { version: '1.6.0', rid: 1 }, 'available', null],
    [true, null, 'idle', null],
    [true, NO_RELEASE, 'idle', null],
    [true, 'network down', 'idle', null],
    [false, null, 'uptodate', null],
    [false, NO_RELEASE, 'uptodate', null],
    [false, `updater: ${NO_RELEASE}`, 'uptodate', null],
    [false, 'network down', 'error', 'network down'],
    [false, { code: 'update_check_failed', detail: 'TLS' }, 'error', 'update_check_failed: TLS'],
    [false, new Error('socket closed'), 'error', 'Error: socket closed']
  ] as const)('stable, silent %s, %j: %s', async (silent, outcome, phase, error) => {
    const f = fakeDeps({ update_channel: 'stable' });
    if (outcome === null || (typeof outcome === 'object' && 'rid' in outcome))
      f.answers['plugin:updater|check'] = outcome;
    else f.failures['plugin:updater|check'] = outcome;
    const store = createAppUpdate(f.deps);
    await store.check(silent);
    expect(get(updatePhase)).toBe(phase);
    expect(get(updateError)).toBe(error);
    expect(f.names()).toEqual(['update_channel', 'plugin:updater|check']);
  });

  it('on staging asks the core, keeps the channel, and the start-up check opens the prompt', async () => {
    const f = fakeDeps({ update_channel: 'staging', staging_update_check: '1.7.0', 'plugin:app|version': '1.5.0' });
    const store = createAppUpdate(f.deps);
    await store.startupUpdateCheck();
    expect(f.names()).toEqual(['plugin:app|version', 'update_channel', 'staging_update_check']);
    expect([get(appVersion), get(updateChannel), get(updateVersion), get(updatePhase)]).toEqual([
      '1.5.0',
      'staging',
      '1.7.0',
      'available'
    ]);
    expect(get(updatePromptOpen)).toBe(true);
    store.closeUpdatePrompt();
    expect(get(updatePromptOpen)).toBe(false);

    // A failing channel query checks the stable channel and leaves the last answer.
    f.failures.update_channel = 'no core';
    f.answers['plugin:updater|check'] = null;
    await store.check(false);
    expect(get(updateChannel)).toBe('staging');
    expect(f.names().at(-1)).toBe('plugin:updater|check');
    expect(get(updatePhase)).toBe('uptodate');
  });

  it('a start-up check that finds nothing opens nothing', async () => {
    const f = fakeDeps({ update_channel: 'staging', staging_update_check: null });
    await createAppUpdate(f.deps).startupUpdateCheck();
    expect([get(updatePhase), get(updatePromptOpen)]).toEqual(['idle', false]);
  });

  it('releases a stable handle once another check replaces or drops it', async () => {
    const f = fakeDeps({ 'plugin:updater|check': { rid: 4, version: '1.6.0' } });
    const store = createAppUpdate(f.deps);
    await store.check(false);
    f.answers['plugin:updater|check'] = { rid: 5, version: '1.6.1' };
    await store.check(false);
    f.answers['plugin:updater|check'] = null;
    await store.check(false);
    await flush();
    expect(f.calls.filter((c) => c.name === 'plugin:resources|close').map((c) => c.args)).toEqual([
      { rid: 4 },
      { rid: 5 }
    ]);
    // Nothing pending: install does nothing.
    f.calls.length = 0;
    await store.install();
    expect(f.calls).toEqual([]);
  });
});

describe('update install', () => {
  async function available(answers: Record<string, unknown>) {
    const f = fakeDeps({ update_channel: 'staging', staging_update_check: '1.6.0', ...answers });
    const store = createAppUpdate(f.deps);
    await store.check(false);
    f.calls.length = 0;
    return { f, store };
  }

  it.each([
    ['upgrade_active answers true', { upgrade_active: true }, false, false, 'dfu_in_progress'],
    ['upgrade_active fails', {}, true, false, 'dfu_in_progress'],
    ['a dongle update runs', { upgrade_active: false }, false, true, 'dongle_dfu_in_progress']
  ])('is refused when %s and starts nothing', async (_, answers, fails, dongleRuns, error) => {
    const { f, store } = await available(answers);
    if (fails) f.failures.upgrade_active = { code: 'internal', detail: null };
    f.setDongleUpdating(dongleRuns);
    updateProgress.set(30);
    await store.install();
    expect([get(updatePhase), get(updateError), get(updateProgress)]).toEqual(['error', error, 0]);
    expect(f.names().filter((n) => n !== 'upgrade_active')).toEqual([]);
    expect(f.listeners.size).toBe(0);

    // The update stays pending for a later try.
    delete f.failures.upgrade_active;
    f.answers.upgrade_active = false;
    f.setDongleUpdating(false);
    await store.install();
    expect(f.names()).toContain('staging_update_install');
  });

  it('on staging follows the progress events, then shows 100 and restarts', async () => {
    const { f, store } = await available({ upgrade_active: false });
    f.hold('staging_update_install');
    const running = store.install();
    await flush();
    expect(get(updatePhase)).toBe('downloading');
    const progress = f.listeners.get('app-update://progress');
    expect(progress).toBeDefined();
    for (const percent of [40, 80]) {
      progress?.({ percent });
      expect(get(updateProgress)).toBe(percent);
    }
    f.release('staging_update_install');
    await running;
    expect(get(updateProgress)).toBe(100);
    expect(f.listeners.size).toBe(0);
    expect(f.names()).toEqual(['upgrade_active', 'staging_update_install', 'plugin:process|restart']);
  });

  it('on staging removes the listener after a failure too and restarts nothing', async () => {
    const { f, store } = await available({ upgrade_active: false });
    f.failures.staging_update_install = { code: 'update_install_failed', detail: 'signature' };
    await store.install();
    expect([get(updatePhase), get(updateError)]).toEqual(['error', 'update_install_failed: signature']);
    expect(f.listeners.size).toBe(0);
    expect(f.names()).not.toContain('plugin:process|restart');
  });

  it('on stable counts the pieces against the announced total, or waits for Finished', async () => {
    const f = fakeDeps({ 'plugin:updater|check': { rid: 3, version: '1.6.0' }, upgrade_active: false });
    const store = createAppUpdate(f.deps);
    await store.check(false);
    f.hold('plugin:updater|download_and_install');
    let running = store.install();
    await flush();
    expect(f.calls.find((c) => c.name === 'plugin:updater|download_and_install')?.args).toEqual({
      rid: 3,
      onEvent: 9
    });
    f.send({ event: 'Started', data: { contentLength: 3000 } });
    f.send({ event: 'Progress', data: { chunkLength: 1000 } });
    expect(get(updateProgress)).toBe(33);
    f.send({ event: 'Progress', data: { chunkLength: 1000 } });
    expect(get(updateProgress)).toBe(67);
    f.release('plugin:updater|download_and_install');
    await running;
    expect(f.names().at(-1)).toBe('plugin:process|restart');
    expect(f.hasChannel()).toBe(false);

    f.hold('plugin:updater|download_and_install');
    running = store.install();
    await flush();
    expect(get(updateProgress)).toBe(0);
    f.send({ event: 'Started', data: { contentLength: null } });
    f.send({ event: 'Progress', data: { chunkLength: 5000 } });
    expect(get(updateProgress)).toBe(0);
    f.send({ event: 'Finished' });
    expect(get(updateProgress)).toBe(100);
    f.release('plugin:updater|download_and_install');
    await running;
  });

  it('on stable keeps the handle after a failed install', async () => {
    const f = fakeDeps({ 'plugin:updater|check': { rid: 3, version: '1.6.0' }, upgrade_active: false });
    f.failures['plugin:updater|download_and_install'] = 'signature mismatch';
    const store = createAppUpdate(f.deps);
    await store.check(false);
    await store.install();
    expect([get(updatePhase), get(updateError)]).toEqual(['error', 'signature mismatch']);
    expect(f.hasChannel()).toBe(false);
    delete f.failures['plugin:updater|download_and_install'];
    await store.install();
    expect(f.names().at(-1)).toBe('plugin:process|restart');
  });
});
