// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import ToastHost from './ToastHost.svelte';
import { toasts } from '$lib/bridge/toasts';
import { locale } from '$lib/stores/locale';

describe('ToastHost', () => {
  afterEach(() => {
    toasts.clear();
    vi.useRealTimers();
    document.body.innerHTML = '';
  });

  it('shows a repeated failure once, as text, until 5000 ms after the last push', () => {
    vi.useFakeTimers();
    const host = mount(ToastHost, { target: document.body });
    for (let i = 0; i < 3; i++) {
      if (i > 0) vi.advanceTimersByTime(300);
      toasts.error({ code: 'no_such_code', detail: '<b>device text</b>' });
    }
    flushSync();
    const shown = document.querySelectorAll('.toast');
    expect(shown).toHaveLength(1);
    expect(shown[0].getAttribute('role')).toBe('alert');
    expect(shown[0].querySelector('.toast__text')!.textContent).toBe('Something went wrong. Please try again.');
    expect(document.body.innerHTML).not.toContain('device text');
    vi.advanceTimersByTime(4999);
    flushSync();
    expect(document.querySelectorAll('.toast')).toHaveLength(1);
    vi.advanceTimersByTime(1);
    flushSync();
    expect(document.querySelectorAll('.toast')).toHaveLength(0);
    unmount(host);
  });

  it('closes by its button, labelled in the current language', () => {
    const host = mount(ToastHost, { target: document.body });
    locale.set('de');
    toasts.success('feedback_sent_success');
    toasts.info('sound_new_message_one', { 1: '<i>Rain</i>', 2: '12 MB' });
    flushSync();
    const texts = [...document.querySelectorAll('.toast__text')].map((e) => e.textContent);
    expect(texts).toEqual(['Danke für dein Feedback!', '<i>Rain</i> (12 MB) ist bereit zum Laden.']);
    expect(document.querySelector('i')).toBeNull();
    const close = document.querySelector<HTMLButtonElement>('.toast__close')!;
    expect(close.getAttribute('aria-label')).toBe('Hinweis schließen');
    close.click();
    flushSync();
    expect(document.querySelectorAll('.toast')).toHaveLength(1);
    expect(document.querySelector('.toast')!.getAttribute('role')).toBe('status');
    locale.set('en');
    unmount(host);
  });
});
