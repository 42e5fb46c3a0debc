// @vitest-environment jsdom
import { describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { setStep, step } from '$lib/stores/screen';
import { legalDate, legalText, TERMS_DATE } from '$lib/screens/legal';
import type { Locale } from '$lib/stores/locale';
import { updateCard, type UpdatePhase } from './appUpdate';
import { feedbackRoute, openFeedback, sendErrorKey, toBase64, validateFeedback } from './feedback';
import { loadNotices, openAddress, searchPackages, setNoticesLoader, sourceLink, type NoticesData } from './notices';
import { activeEntry, headings, targetPosition } from './contents';
import { checkText, headingLines } from '../../../scripts/check-legal.mjs';

describe('update card', () => {
  it.each<[UpdatePhase, string | null, string, boolean, string, Record<string, unknown> | undefined, string | null]>([
    ['idle', null, '1.5.0', false, 'update.appVersion', { version: '1.5.0' }, 'check'],
    ['idle', null, '', false, 'update.appVersion', { version: '—' }, 'check'],
    ['idle', null, '', true, 'update.appVersionTest', { version: '—' }, 'check'],
    ['checking', null, '1.5.0', false, 'update.checking', undefined, 'check'],
    ['available', null, '1.5.0', false, 'update.available', { version: '1.6.0' }, 'install'],
    ['downloading', null, '1.5.0', false, 'update.downloading', { pct: 42 }, null],
    ['uptodate', null, '1.5.0', false, 'update.upToDate', undefined, 'check'],
    ['error', 'dfu_in_progress', '1.5.0', false, 'update.blockedByUpgrade', undefined, 'check'],
    ['error', 'dongle_dfu_in_progress', '1.5.0', false, 'update.blockedByDongleUpgrade', undefined, 'check'],
    ['error', 'network down', '1.5.0', false, 'update.failed', undefined, 'check']
  ])('%s / %s / "%s" / test %s', (phase, error, current, test, key, params, button) => {
    const card = updateCard(phase, '1.6.0', 42, error, current, test);
    expect(card).toEqual({ key, params, button });
  });
});

describe('feedback', () => {
  it('shows every failing field at once', () => {
    expect(validateFeedback({ name: ' ', email: '', message: '\n' })).toEqual({
      name: 'feedback_error_name_required',
      email: 'feedback_error_email_required',
      message: 'feedback_error_message_required'
    });
    for (const [email, ok] of [
      ['  ann@example.fi ', true],
      ['ann@examplefi', false],
      ['an n@example.fi', false],
      ['ann@x@example.fi', false],
      ['@example.fi', false],
      ['ann@.fi', false]
    ] as const) {
      expect(validateFeedback({ name: 'A', email, message: 'm' }).email, email).toBe(
        ok ? undefined : 'feedback_error_email_invalid'
      );
    }
  });

  it('returns to where it was first opened from', () => {
    setStep('failure');
    openFeedback('device info');
    expect(get(step)).toBe('feedback');
    expect(get(feedbackRoute)).toEqual({ returnTo: 'failure', message: 'device info' });
    openFeedback();
    expect(get(feedbackRoute)).toEqual({ returnTo: 'failure', message: '' });
  });

  it('encodes bytes as standard base64 and names the error texts', () => {
    const bytes = new Uint8Array(70000).map((_, i) => i % 256);
    expect(Uint8Array.from(atob(toBase64(bytes)), (c) => c.charCodeAt(0))).toEqual(bytes);
    expect(toBase64(new TextEncoder().encode('hi!?'))).toBe('aGkhPw==');
    expect(sendErrorKey('report_rejected')).toBe('err.report_rejected');
    expect(sendErrorKey('invalid_argument')).toBe('feedback_error_send_failed');
  });
});

describe('notices', () => {
  const pkg = (name: string) => ({ name, version: '1', license: 'MIT', repository: '', texts: [] });

  it('searches names without regard to case', () => {
    const list = [pkg('libFoo'), pkg('bar'), pkg('FOOD')];
    expect(searchPackages(list, ' FOO ').map((p) => p.name)).toEqual(['libFoo', 'FOOD']);
    expect(searchPackages(list, 'foo')).toEqual(searchPackages(list, 'FOO'));
    expect(searchPackages(list, '  ')).toHaveLength(3);
  });

  it.each([
    ['git://git.example.org/x.git', 'https://git.example.org/x.git'],
    ['git@github.com:owner/repo.git', 'https://github.com/owner/repo.git'],
    ['https://example.org/a', 'https://example.org/a'],
    ['http://example.org/a', 'http://example.org/a'],
    ['git@example.org:owner/repo', null],
    ['ftp://example.org/a', null],
    ['', null]
  ])('source of %s', (repository, link) => {
    expect(sourceLink(repository)).toBe(link);
  });

  it('shares one load and forgets a failed one', async () => {
    const data: NoticesData = { core: [], page: [], texts: {} };
    const loader = vi.fn().mockRejectedValueOnce(new Error('offline')).mockResolvedValue(data);
    setNoticesLoader(loader);
    const [a, b] = [loadNotices(), loadNotices()];
    await expect(a).rejects.toThrow('offline');
    await expect(b).rejects.toThrow('offline');
    expect(await loadNotices()).toBe(data);
    expect(await loadNotices()).toBe(data);
    expect(loader).toHaveBeenCalledTimes(2);
    setNoticesLoader(null);
  });

  it('opens https in a new window at once, and others through the opener or else a new window', async () => {
    const invoke = vi.fn().mockResolvedValueOnce(null).mockRejectedValue('Not allowed to open url');
    window.__TOVRA_INTERNALS__ = { invoke, listen: vi.fn(), unlisten: vi.fn() };
    const clicked: { href: string; target: string; rel: string; inDocument: boolean }[] = [];
    const record = (e: MouseEvent) => {
      const a = e.target as HTMLAnchorElement;
      clicked.push({ href: a.href, target: a.target, rel: a.rel, inDocument: a.isConnected });
      e.preventDefault();
    };
    const link = (href: string) => ({ href, target: '_blank', rel: 'noopener', inDocument: true });
    document.addEventListener('click', record);
    try {
      // Before anything is awaited: the click that asked is still being handled.
      const opening = openAddress('https://github.com/owner/repo.git');
      expect(clicked).toEqual([link('https://github.com/owner/repo.git')]);
      await opening;
      await openAddress('mailto:support@tovra.com');
      expect(clicked).toHaveLength(1);
      await openAddress('http://example.org/plain');
      expect(invoke.mock.calls).toEqual([
        ['plugin:opener|open_url', { url: 'mailto:support@tovra.com' }],
        ['plugin:opener|open_url', { url: 'http://example.org/plain' }]
      ]);
      expect(clicked).toEqual([link('https://github.com/owner/repo.git'), link('http://example.org/plain')]);
      expect(document.querySelectorAll('a')).toHaveLength(0);
    } finally {
      document.removeEventListener('click', record);
      delete window.__TOVRA_INTERNALS__;
    }
  });
});

describe('legal texts', () => {
  it('fall back to English and date by language', () => {
    expect(legalText('eula', 'de')).toContain('Willkommen');
    expect(legalText('eula', 'sv' as Locale)).toBe(legalText('eula', 'en'));
    expect(legalDate(TERMS_DATE, 'en')).toBe('27 September 2026');
    expect(legalDate(TERMS_DATE, 'fi')).toBe('27. syyskuuta 2026');
    expect(legalDate(TERMS_DATE, 'de')).toBe('27. September 2026');
  });

  it('find headings only where bold stands alone on its line', () => {
    const card = document.createElement('div');
    card.innerHTML =
      '<!-- note -->\n<b>One</b><br>text <b>inline</b> more<br>\n• <b>Item:</b> x<br><br>\n<b>Two</b> tail<br><b>Three</b><!-- c --> <br>';
    expect(headings(card).map((b) => b.textContent)).toEqual(['One', 'Three']);
  });

  it('mark the active entry and clamp click targets', () => {
    const tops = [0, 300, 900];
    expect(activeEntry([], 0, 400, 2000)).toBe(-1);
    expect(activeEntry(tops, 0, 400, 2000)).toBe(0);
    expect(activeEntry(tops, 268, 400, 2000)).toBe(1);
    expect(activeEntry(tops, 267, 400, 2000)).toBe(0);
    expect(activeEntry(tops, 1597, 400, 2000)).toBe(2);
    expect(activeEntry([100, 1900], 1596, 400, 2000)).toBe(1);
    expect(targetPosition(10, 400, 2000)).toBe(0);
    expect(targetPosition(300, 400, 2000)).toBe(276);
    expect(targetPosition(1900, 400, 2000)).toBe(1600);
  });

  it('are checked for their format', () => {
    expect(checkText('<!-- x -->\n<b>A</b><br>\ntext <i>i</i><br>')).toEqual([]);
    expect(checkText('<b>A</b><br>')).toEqual(['the first line is not a comment']);
    expect(checkText('<!-- x -->\n<a href="x">y</a>')).toContain('element a is not allowed');
    expect(checkText('<!-- x -->\n<b class="x">A</b>')).toEqual(['<b class="x"> has attributes']);
    expect(checkText('<!-- x -->\nsee https://example.org')).toHaveLength(1);
    expect(headingLines('<b>A</b><br>\n• <b>B</b> c<br>\n<b>C</b><br>')).toEqual(['<b>A</b><br>', '<b>C</b><br>']);
  });
});
