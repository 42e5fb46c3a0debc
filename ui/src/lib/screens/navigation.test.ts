// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import { get } from 'svelte/store';
import TabbedScreen from './TabbedScreen.svelte';
import { donglePage, eulaAccepted, labPage, section, setStep, step } from '$lib/stores/screen';
import { snapshot } from '$lib/stores/session';
import { dongle, type DongleSummary } from '$lib/stores/dongle';

const plugged: DongleSummary = {
  deviceId: 'AA:BB:CC:00:11:22',
  product: 'Dongle',
  firmware: { kind: 'unknown' },
  control: true,
  tunnel: true,
  live: null
};
import { modalCount, navigationGuard } from '$lib/stores/guard';
import { phase } from '$lib/stores/upgrade';

const headset = { deviceId: 'a1b2c3d4e5f6', btName: 'Tovra HQZ70.3', state: {} };

let app: ReturnType<typeof mount> | null = null;

function show() {
  app = mount(TabbedScreen, { target: document.body });
  flushSync();
}

const tabs = () => [...document.querySelectorAll<HTMLButtonElement>('[role=tab]')];
const tab = (s: string) => document.querySelector<HTMLButtonElement>(`[data-section=${s}]`)!;
const key = (target: EventTarget, init: KeyboardEventInit) => {
  target.dispatchEvent(new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init }));
  flushSync();
};

beforeEach(() => {
  eulaAccepted.set(true);
  snapshot.set(headset);
  dongle.list.set([plugged]);
  dongle.update.set({ stage: 'idle' });
  setStep('app');
  section.set('lab');
  labPage.set('main');
  donglePage.set('main');
  modalCount.set(0);
  phase.set('idle');
});

afterEach(() => {
  if (app) unmount(app);
  app = null;
  document.body.innerHTML = '';
});

describe('tab bar', () => {
  it('shows the visible sections in order and moves with the arrow, Home and End keys', () => {
    show();
    expect(tabs().map((t) => t.dataset.section)).toEqual(['lab', 'eq', 'sound', 'mine', 'dongle']);
    expect(tabs().map((t) => t.tabIndex)).toEqual([0, -1, -1, -1, -1]);
    const steps: [string, string][] = [
      ['ArrowRight', 'eq'],
      ['ArrowRight', 'sound'],
      ['End', 'dongle'],
      ['ArrowRight', 'lab'],
      ['ArrowLeft', 'dongle'],
      ['Home', 'lab']
    ];
    for (const [k, expected] of steps) {
      key(document.activeElement === document.body ? tab(get(section)) : document.activeElement!, { key: k });
      flushSync();
      expect(get(section)).toBe(expected);
    }
  });

  it('selects by Ctrl+digit within the visible tabs only, and not under a dialog', () => {
    show();
    key(window, { key: '5', code: 'Digit5', ctrlKey: true });
    expect(get(section)).toBe('dongle');
    key(window, { key: '6', code: 'Digit6', ctrlKey: true });
    expect(get(section)).toBe('dongle');
    key(window, { key: '!', code: 'Digit1', ctrlKey: true, shiftKey: true });
    expect(get(section)).toBe('dongle');
    key(window, { key: '1', code: 'Digit1', ctrlKey: true, altKey: true });
    expect(get(section)).toBe('dongle');
    modalCount.set(1);
    key(window, { key: '1', code: 'Digit1', ctrlKey: true });
    expect(get(section)).toBe('dongle');
    modalCount.set(0);
    key(window, { key: '2', code: 'Digit2', ctrlKey: true });
    expect(get(section)).toBe('eq');
    expect(tab('eq').title).toBe('Ctrl+2');
  });

  it('asks the guard before another tab but not for the selected one', () => {
    show();
    labPage.set('auracast');
    const asked: string[] = [];
    const drop = navigationGuard.register(() => {
      asked.push(get(section));
      return true;
    });
    tab('eq').click();
    flushSync();
    expect(get(section)).toBe('lab');
    expect(asked).toEqual(['lab']);
    tab('lab').click();
    flushSync();
    expect(get(labPage)).toBe('main');
    expect(asked).toEqual(['lab']);
    drop();
    tab('eq').click();
    flushSync();
    expect(get(section)).toBe('eq');
  });

  it('sets the dongle tab apart and hides the headset tabs without a headset', () => {
    show();
    expect(document.querySelectorAll('.divider')).toHaveLength(1);
    snapshot.set(null);
    flushSync();
    expect(tabs().map((t) => t.dataset.section)).toEqual(['dongle']);
    expect(get(section)).toBe('dongle');
    expect(document.querySelectorAll('.divider')).toHaveLength(0);
  });
});

describe('tabbed screen rules', () => {
  it('leaves the unplugged dongle for the lab, or for the search without a headset', () => {
    section.set('dongle');
    show();
    dongle.list.set([]);
    flushSync();
    expect(get(section)).toBe('lab');
    expect(get(step)).toBe('app');
    section.set('dongle');
    snapshot.set(null);
    flushSync();
    expect(get(step)).toBe('discovery');
  });

  it('goes back through sub-pages, waits for a running dongle update, then asks to disconnect', () => {
    show();
    const back = () => {
      document.querySelector<HTMLButtonElement>('[data-action=back]')!.click();
      flushSync();
    };
    labPage.set('auracast');
    back();
    expect(get(labPage)).toBe('main');
    section.set('dongle');
    donglePage.set('update');
    dongle.update.set({ stage: 'running', phase: 'transferring', pct: 10, target: '2.0' });
    back();
    expect(get(donglePage)).toBe('update');
    dongle.update.set({ stage: 'failed', reason: 'internal_error' });
    back();
    expect(get(donglePage)).toBe('main');
    expect(get(dongle.update)).toEqual({ stage: 'idle' });
    back();
    expect(document.querySelector('[data-dialog=disconnect]')).not.toBeNull();
    expect(get(modalCount)).toBe(1);
    document.querySelector<HTMLButtonElement>('[data-action=disconnect]')!.click();
    flushSync();
    expect(get(step)).toBe('discovery');
  });

  it('keeps back and settings inert while a headset update is active', () => {
    show();
    expect(document.querySelector('[data-action=back]')).not.toBeNull();
    phase.set('running');
    flushSync();
    expect(document.querySelector('[data-action=back]')).toBeNull();
    const settings = document.querySelector<HTMLButtonElement>('[data-action=settings]')!;
    expect(settings.disabled).toBe(true);
    settings.click();
    flushSync();
    expect(get(step)).toBe('app');
    phase.set('awaiting-confirm');
    flushSync();
    expect(document.querySelector('[data-action=back]')).toBeNull();
    phase.set('error');
    flushSync();
    document.querySelector<HTMLButtonElement>('[data-action=settings]')!.click();
    flushSync();
    expect(get(step)).toBe('settings');
  });

  it('shows the headset name from the device as text, never as markup', () => {
    snapshot.set({ ...headset, btName: '<img src=x onerror="window.__pwned=1">HQZ40' });
    show();
    document.querySelector<HTMLButtonElement>('[data-action=back]')!.click();
    flushSync();
    const caption = document.querySelector('[data-dialog=disconnect] .v-eyebrow')!;
    expect(caption.textContent).toBe('<img src=x onerror="window.__pwned=1">HQZ40');
    expect(document.querySelector('[data-dialog=disconnect] img')).toBeNull();
  });
});
