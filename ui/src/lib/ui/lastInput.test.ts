// @vitest-environment jsdom
import { afterEach, describe, expect, it } from 'vitest';
import { trackLastInput } from './lastInput';

describe('trackLastInput', () => {
  let stop: (() => void) | null = null;
  afterEach(() => {
    stop?.();
    stop = null;
  });

  const key = (key: string, mods: KeyboardEventInit = {}) =>
    document.body.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, ...mods }));
  const press = () => document.body.dispatchEvent(new Event('pointerdown', { bubbles: true }));
  const record = () => document.documentElement.dataset.input;

  it('records keys that work on the focus, not modifiers alone or shortcut chords', () => {
    stop = trackLastInput();
    expect(record()).toBeUndefined();
    // key, modifiers held, the record after a press with the pointer and then this key
    const cases: [string, KeyboardEventInit, string][] = [
      ['Tab', {}, 'key'],
      ['Tab', { shiftKey: true }, 'key'],
      ['ArrowRight', {}, 'key'],
      ['Enter', {}, 'key'],
      ['Escape', {}, 'key'],
      ['f', {}, 'key'],
      ['Shift', { shiftKey: true }, 'pointer'],
      ['Control', { ctrlKey: true }, 'pointer'],
      ['1', { ctrlKey: true }, 'pointer'],
      ['1', { metaKey: true }, 'pointer'],
      ['Tab', { altKey: true }, 'pointer']
    ];
    for (const [name, mods, want] of cases) {
      press();
      key(name, mods);
      expect(record(), `${name} ${JSON.stringify(mods)}`).toBe(want);
    }
  });

  it('hears a key that a handler stops, and leaves nothing behind once stopped', () => {
    stop = trackLastInput();
    const swallow = (e: Event) => e.stopPropagation();
    document.body.addEventListener('keydown', swallow, true);
    key('Tab');
    document.body.removeEventListener('keydown', swallow, true);
    expect(record()).toBe('key');

    stop();
    stop = null;
    expect(record()).toBeUndefined();
    press();
    key('Tab');
    expect(record()).toBeUndefined();
  });
});
