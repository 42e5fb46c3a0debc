import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { errorMessage, errorText, formatError, isApiError, toApiError, upgradeFailureMessage } from './errors';
import { ToastQueue, toastText } from './toasts';
import { translatorFor } from '$lib/i18n';

const en = translatorFor('en');

describe('toApiError', () => {
  it.each([
    ['connect_failed', { code: 'connect_failed', detail: null }],
    ['  link_lost :  the radio went quiet  ', { code: 'link_lost', detail: 'the radio went quiet' }],
    [': no code here', { code: 'internal', detail: 'no code here' }],
    ['timeout:', { code: 'timeout', detail: null }],
    ['   ', { code: 'internal', detail: null }],
    [
      'unknown command `frobnicate`: not in the table',
      { code: 'unknown command `frobnicate`', detail: 'not in the table' }
    ],
    [
      { code: 'timeout', detail: '   ' },
      { code: 'timeout', detail: null }
    ],
    [
      { code: 'device_busy', detail: ' busy ' },
      { code: 'device_busy', detail: 'busy' }
    ],
    [
      { code: 'device_busy', detail: 42 },
      { code: 'device_busy', detail: null }
    ],
    [{ code: 'device_busy' }, { code: 'device_busy', detail: null }],
    [
      { code: '', detail: 'x' },
      { code: 'internal', detail: '[object Object]' }
    ],
    [new Error('boom'), { code: 'internal', detail: 'boom' }],
    [new Error(''), { code: 'internal', detail: null }],
    [Object.assign(new Error('coded'), { code: 'link_lost' }), { code: 'link_lost', detail: null }],
    [null, { code: 'internal', detail: 'null' }],
    [undefined, { code: 'internal', detail: null }],
    [7, { code: 'internal', detail: '7' }]
  ])('%j', (value, expected) => {
    expect(toApiError(value)).toEqual(expected);
  });

  it('formats with and without detail', () => {
    expect(formatError({ code: 'timeout', detail: null })).toBe('timeout');
    expect(formatError({ code: 'timeout', detail: 'after 5 s' })).toBe('timeout: after 5 s');
  });

  // Only a value already in the shape is formatted; anything else is its own text, not reshaped.
  it.each([
    [{ code: 'timeout', detail: 'after 5 s' }, true, 'timeout: after 5 s'],
    [{ code: 'timeout', detail: null }, true, 'timeout'],
    [{ code: 'timeout', detail: undefined }, true, 'timeout'],
    [{ code: 'timeout' }, false, '[object Object]'],
    [{ code: 7, detail: 'x' }, false, '[object Object]'],
    [' link_lost : gone ', false, ' link_lost : gone '],
    [new Error('boom'), false, 'Error: boom'],
    [null, false, 'null']
  ])('errorText(%j)', (value, shaped, text) => {
    expect(isApiError(value)).toBe(shaped);
    expect(errorText(value)).toBe(text);
  });
});

describe('messages', () => {
  it('translates known codes and falls back for unknown ones', () => {
    expect(errorMessage('pair_failed: device said no', en)).toEqual({
      message: en('err.pair_failed'),
      detail: 'device said no'
    });
    expect(errorMessage(' weird_thing: x ', en)).toEqual({ message: en('err.generic'), detail: 'weird_thing: x' });
    expect(errorMessage('weird_thing', en, 'discovery.connectFailed').message).toBe(en('discovery.connectFailed'));
  });

  it('maps update failures to their texts', () => {
    expect(upgradeFailureMessage({ reason: 'link_lost', detail: '  ' }, en)).toEqual({
      message: en('err.dfu.range'),
      detail: null
    });
    expect(upgradeFailureMessage({ reason: 'device_error', detail: '0x12' }, en)).toEqual({
      message: en('err.dfu.rejected'),
      detail: '0x12'
    });
    expect(upgradeFailureMessage({ reason: 'solar_flare' }, en).message).toBe(en('err.dfu.unknown'));
    expect(upgradeFailureMessage({ reason: 'toString' }, en).message).toBe(en('err.dfu.unknown'));
    expect(upgradeFailureMessage(null, en)).toEqual({ message: en('err.dfu.unknown'), detail: null });
  });
});

describe('ToastQueue', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('keeps one toast for a repeated failure and drops it 5000 ms after the last push', () => {
    const q = new ToastQueue();
    const err = { code: 'timeout', detail: 'a' };
    const id = q.error(err);
    vi.advanceTimersByTime(400);
    expect(q.error({ code: 'timeout', detail: 'b' })).toBe(id);
    vi.advanceTimersByTime(400);
    expect(q.error(err)).toBe(id);
    expect(get(q.items)).toHaveLength(1);
    expect(get(q.items)[0].error?.detail).toBe('a');
    vi.advanceTimersByTime(4999);
    expect(get(q.items)).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(get(q.items)).toHaveLength(0);
  });

  it('stacks different codes and kinds, and gives a dismissed toast a new id', () => {
    const q = new ToastQueue();
    const a = q.error({ code: 'timeout', detail: null });
    q.error({ code: 'link_lost', detail: null });
    q.info('err.timeout');
    expect(get(q.items).map((t) => t.kind)).toEqual(['error', 'error', 'info']);
    q.dismiss(a);
    q.dismiss(999);
    expect(get(q.items)).toHaveLength(2);
    expect(q.error({ code: 'timeout', detail: null })).toBeGreaterThan(a);
    q.clear();
    expect(get(q.items)).toHaveLength(0);
    vi.advanceTimersByTime(10_000);
    expect(get(q.items)).toHaveLength(0);
  });

  it('keeps a toast with no lifetime until dismissed', () => {
    const q = new ToastQueue();
    q.success('feedback_sent_success', undefined, 0);
    vi.advanceTimersByTime(60_000);
    expect(get(q.items)).toHaveLength(1);
  });

  it('shows the generic text for an error without a translation, and never the detail', () => {
    expect(toastText({ id: 1, kind: 'error', key: 'err.nope', error: { code: 'nope', detail: 'secret' } }, en)).toBe(
      'Something went wrong. Please try again.'
    );
    expect(toastText({ id: 2, kind: 'info', key: 'no.such' }, en)).toBe('no.such');
    expect(toastText({ id: 3, kind: 'success', key: 'update.downloading', params: { pct: 5 } }, en)).toBe(
      'Downloading… 5%'
    );
  });
});

describe('call and on', () => {
  afterEach(() => {
    vi.resetModules();
    delete (globalThis as { window?: unknown }).window;
  });

  async function bridgeWith(internals?: object) {
    vi.resetModules();
    (globalThis as { window?: unknown }).window = internals ? { __TOVRA_INTERNALS__: internals } : {};
    return import('./core');
  }

  it('rejects every call and listen with internal when there is no shell', async () => {
    const bridge = await bridgeWith();
    expect(bridge.hasBackend).toBe(false);
    await expect(bridge.call('discover')).rejects.toEqual({ code: 'internal', detail: bridge.NO_BACKEND_DETAIL });
    await expect(bridge.on('session://status', () => {})).rejects.toMatchObject({ code: 'internal' });
  });

  it('normalises every kind of shell failure', async () => {
    const failures: unknown[] = [
      { code: 'link_lost', detail: 'gone' },
      'missing required key context',
      new TypeError('bad'),
      undefined
    ];
    const invoke = vi.fn(async () => {
      throw failures.shift();
    });
    const bridge = await bridgeWith({ invoke, listen: vi.fn(), unlisten: vi.fn() });
    const results = [];
    for (let i = 0; i < 4; i++) results.push(await bridge.call('x', { a: 1 }).catch((e) => e));
    expect(results).toEqual([
      { code: 'link_lost', detail: 'gone' },
      { code: 'missing required key context', detail: null },
      { code: 'internal', detail: 'bad' },
      { code: 'internal', detail: null }
    ]);
    expect(invoke).toHaveBeenCalledWith('x', { a: 1 });
  });

  it('passes one argument or none, and raw bytes as they are', async () => {
    const invoke = vi.fn(async () => 'ok');
    const bridge = await bridgeWith({ invoke, listen: vi.fn(), unlisten: vi.fn() });
    const bytes = new Uint8Array([1, 2, 3]);
    await bridge.call('stage_firmware_file', bytes);
    await bridge.call('installer_language');
    expect(invoke.mock.calls).toEqual([['stage_firmware_file', bytes], ['installer_language']]);
  });

  it('hands handlers the payload and unlistens once', async () => {
    let deliver: (e: { event: string; id: number; payload: unknown }) => void = () => {};
    const unlisten = vi.fn(async () => null);
    const bridge = await bridgeWith({
      invoke: vi.fn(),
      listen: vi.fn(async (_: string, h: typeof deliver) => {
        deliver = h;
        return 7;
      }),
      unlisten
    });
    const seen: unknown[] = [];
    const stop = await bridge.on('upgrade://close-blocked', (p) => seen.push(p));
    deliver({ event: 'upgrade://close-blocked', id: 7, payload: null });
    await stop();
    await stop();
    deliver({ event: 'upgrade://close-blocked', id: 7, payload: 'late' });
    expect(seen).toEqual([null]);
    expect(unlisten).toHaveBeenCalledTimes(1);
    expect(unlisten).toHaveBeenCalledWith('upgrade://close-blocked', 7);
  });

  it('rejects a failed registration with the raw value', async () => {
    const bridge = await bridgeWith({
      invoke: vi.fn(),
      listen: vi.fn(async () => Promise.reject('denied')),
      unlisten: vi.fn()
    });
    await expect(bridge.on('x', () => {})).rejects.toBe('denied');
  });
});
