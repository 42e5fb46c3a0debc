// The built page in Chromium, under the policy the shell sends, with the fake core.
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { assert, assertEqual, callsOf, emit, openPage, texts, until } from './harness.mjs';

const EN = texts('en');
const ACCEPTED = { 'tovra.locale': 'en', 'tovra.eula_accepted': '1' };

async function withPage(browser, url, scenario, options, body) {
  const opened = await openPage(browser, url, scenario, options);
  try {
    await body(opened);
    assertEqual(opened.problems, [], 'console errors or policy violations');
  } finally {
    await opened.context.close();
  }
}

export default [
  {
    name: 'start-up: listeners and stores start in their order; the close-blocked dialog shows over the update prompt',
    async run({ browser, url }) {
      const scenario = {
        storage: ACCEPTED,
        answers: { 'plugin:app|version': '1.5.0', update_channel: 'staging', staging_update_check: '1.6.0' }
      };
      await withPage(browser, url, scenario, {}, async ({ page }) => {
        await page.waitForSelector('[data-dialog=update-prompt]');
        await until(page, () => window.__TOVRA_FAKE__.listenerCount('dongle://attached') === 1, null, 'dongle store');
        const steps = await page.evaluate(() =>
          window.__TOVRA_FAKE__.calls.map((c) => (c.cmd === 'plugin:event|listen' ? c.payload.event : c.cmd))
        );
        const first = (what) => steps.findIndex((s) => s.startsWith(what));
        const order = ['upgrade://', 'plugin:app|version', 'upgrade://close-blocked', 'session://', 'dongle://'];
        const at = order.map(first);
        assert(
          at.every((i, n) => i >= 0 && (n === 0 || i > at[n - 1])),
          `start-up order ${order.join(', ')}: ${steps.join(', ')}`
        );
        await emit(page, 'upgrade://close-blocked');
        await page.waitForSelector('[data-dialog=close-blocked]');
        const top = await page.evaluate(
          () =>
            document
              .elementFromPoint(innerWidth / 2, innerHeight / 2)
              ?.closest('.surface')
              ?.querySelector('[data-dialog]')?.dataset.dialog
        );
        assertEqual(top, 'close-blocked', 'the dialog on top');
      });
    }
  },
  {
    name: 'the shipped bundle carries no stand-in for the core',
    async run() {
      const root = process.env.TOVRA_UI_BUILD_DIR || new URL('../../build', import.meta.url).pathname;
      const files = readdirSync(root, { recursive: true }).filter((f) => /\.(js|html)$/.test(f));
      assert(files.length > 5, `only ${files.length} scripts in ${root}`);
      const leaks = files.filter((f) =>
        /__TOVRA_FAKE__|fake\.seeded|listenerCount/.test(readFileSync(join(root, f), 'utf8'))
      );
      assertEqual(leaks, [], 'files with test code');
    }
  },
  {
    name: 'loads under its policy with its font and pictures, and reports violations',
    async run({ browser, url }) {
      await withPage(browser, url, {}, {}, async ({ page, problems, response }) => {
        const policy = response.headers()['content-security-policy'] ?? '';
        assert(
          /script-src [^;]*'self'[^;]*'sha256-/.test(policy) && policy.includes("object-src 'none'"),
          `policy header: ${policy}`
        );
        await page.waitForSelector('[data-locale=en]');
        await page.evaluate(() => document.fonts.ready);
        const state = await page.evaluate(() => ({
          lang: document.documentElement.lang,
          theme: document.documentElement.dataset.theme,
          font: document.fonts.check('16px "Maven Pro"'),
          wordmark: document.querySelector('img.wordmark')?.naturalWidth,
          title: document.title
        }));
        assertEqual(
          state,
          { lang: 'en', theme: 'light', font: true, wordmark: 1181, title: 'Tovra App' },
          'page state'
        );
        assertEqual(problems, [], 'problems after load');
        // The watch itself: an inline script is refused and reported.
        const reported = page.waitForEvent('console', {
          predicate: (m) => m.text().includes('policy violation: script-src'),
          timeout: 20000
        });
        await page.evaluate(() => {
          const s = document.createElement('script');
          s.textContent = 'window.__ran = true';
          document.body.append(s);
        });
        await reported.catch(() => {});
        assert(
          problems.some((p) => p.includes('policy violation: script-src')),
          'inline script was not reported'
        );
        assert(!(await page.evaluate(() => window.__ran)), 'inline script ran');
        problems.length = 0;
      });
    }
  },
  {
    name: 'without the shell every call is refused and the page still starts',
    async run({ browser, url }) {
      await withPage(browser, url, { storage: ACCEPTED }, { shell: false }, async ({ page }) => {
        await page.waitForSelector('[data-screen=discovery]');
        assertEqual(await page.evaluate(() => '__TOVRA_INTERNALS__' in window), false, 'internals present');
      });
    }
  },
  {
    name: 'first run: language, then terms, then search; the next start goes straight to search',
    async run({ browser, url }) {
      await withPage(browser, url, {}, {}, async ({ page }) => {
        await page.waitForSelector('[data-locale]');
        assertEqual(await page.locator('[data-action=back]').count(), 0, 'back on first run');
        assert(await page.locator('[data-action=settings]').isDisabled(), 'settings enabled before terms');
        await page.click('[data-locale=fi]');
        await until(page, () => document.documentElement.lang === 'fi', null, 'Finnish');
        assertEqual(await page.textContent('h1'), 'Valitse kieli', 'Finnish title');
        assertEqual(await page.evaluate(() => localStorage.getItem('tovra.locale')), 'fi', 'stored on choice');
        await page.click('[data-action=confirm-language]');
        await page.waitForSelector('[data-action=agree]', { state: 'attached' });
        assertEqual(await page.textContent('h1'), 'Käyttöehdot', 'terms title');
        assert((await page.textContent('.u-eyebrow')).includes('27. syyskuuta 2026'), 'terms date');
        assert(await page.locator('[data-action=continue]').isDisabled(), 'continue before agreeing');
        await page.click('label.agree');
        await page.click('[data-action=continue]');
        await page.waitForSelector('[data-screen=discovery]');
        assertEqual(
          await page.evaluate(() => [
            localStorage.getItem('tovra.eula_accepted'),
            localStorage.getItem('tovra.locale')
          ]),
          ['1', 'fi'],
          'stored choices'
        );
        await page.reload();
        await page.waitForSelector('[data-screen=discovery]');
        assertEqual(await page.evaluate(() => document.documentElement.lang), 'fi', 'language after restart');
        assert(!(await page.locator('[data-action=settings]').isDisabled()), 'settings disabled after terms');
      });
    }
  },
  {
    name: 'an installer language skips the language page',
    async run({ browser, url }) {
      await withPage(browser, url, { answers: { installer_language: 'de' } }, {}, async ({ page }) => {
        await page.waitForSelector('[data-action=agree]', { state: 'attached' });
        assertEqual(await page.textContent('h1'), 'Nutzungsbedingungen', 'German terms');
        assertEqual(await page.evaluate(() => localStorage.getItem('tovra.locale')), 'de', 'stored locale');
      });
    }
  },
  {
    name: 'unknown stored values give the defaults, and storage that fails leaves the page working',
    async run({ browser, url }) {
      await withPage(
        browser,
        url,
        { storage: { 'tovra.locale': 'sv', 'tovra.appearance': 'purple', 'tovra.eula_accepted': '1' } },
        { colorScheme: 'dark' },
        async ({ page }) => {
          // the key exists, so with the terms accepted the page starts at the search
          await page.waitForSelector('[data-screen=discovery]');
          assertEqual(
            await page.evaluate(() => [document.documentElement.lang, document.documentElement.dataset.theme]),
            ['en', 'dark'],
            'defaults for unknown values'
          );
          assert(
            !(await page.locator('[data-action=settings]').isDisabled()),
            'settings disabled with the terms accepted'
          );
        }
      );
      const context = await browser.newContext();
      const page = await context.newPage();
      const problems = [];
      page.on('pageerror', (e) => problems.push(e.message));
      page.on('console', (m) => m.type() === 'error' && problems.push(m.text()));
      await page.addInitScript(() => {
        const refuse = () => {
          throw new DOMException('storage is off', 'SecurityError');
        };
        Storage.prototype.getItem = refuse;
        Storage.prototype.setItem = refuse;
      });
      try {
        await page.goto(url);
        await page.waitForSelector('[data-locale]');
        await page.click('[data-locale=de]');
        await until(page, () => document.documentElement.lang === 'de', null, 'German without storage');
        await page.click('[data-action=confirm-language]');
        await page.waitForSelector('[data-action=agree]', { state: 'attached' });
        assertEqual(problems, [], 'problems without storage');
      } finally {
        await context.close();
      }
    }
  },
  {
    name: 'the close-blocked event opens its dialog, which cancels or continues the update',
    async run({ browser, url }) {
      await withPage(browser, url, { storage: ACCEPTED }, {}, async ({ page }) => {
        await page.waitForSelector('[data-screen=discovery]');
        await until(page, () => window.__TOVRA_FAKE__.listenerCount('upgrade://close-blocked') === 1, null, 'listener');
        await emit(page, 'upgrade://close-blocked');
        await page.waitForSelector('[data-dialog=close-blocked]');
        assertEqual(await page.textContent('#close-blocked-title'), 'Update in progress', 'dialog title');
        assertEqual(
          await page.textContent('[data-dialog=close-blocked] ~ .dlg-text'),
          EN['close.body'],
          'names the headphones'
        );
        await page.click('[data-action=cancel-upgrade]');
        await page.waitForSelector('[data-dialog=close-blocked]', { state: 'detached' });
        assertEqual((await callsOf(page, 'abort')).length, 1, 'abort calls');
        await emit(page, 'upgrade://close-blocked');
        await page.click('[data-action=continue-upgrade]');
        await page.waitForSelector('[data-dialog=close-blocked]', { state: 'detached' });
        assertEqual((await callsOf(page, 'abort')).length, 1, 'abort calls after continue');
      });
    }
  },
  {
    name: 'back and settings are inert while an update runs',
    async run({ browser, url }) {
      await withPage(browser, url, { storage: ACCEPTED }, {}, async ({ page }) => {
        await page.waitForSelector('[data-screen=discovery]');
        await page.click('[data-action=settings]');
        await page.waitForSelector('[data-screen=settings]');
        await until(page, () => window.__TOVRA_FAKE__.listenerCount('upgrade://progress') === 1, null, 'listener');
        await emit(page, 'upgrade://progress', { bytes_sent: 10, total: 100, percent: 10 });
        await page.waitForSelector('[data-action=back]', { state: 'detached' });
        assert(await page.locator('[data-action=settings]').isDisabled(), 'settings enabled during update');
        await emit(page, 'upgrade://error', { reason: 'link_lost', detail: null });
        await page.click('[data-action=back]');
        await page.waitForSelector('[data-screen=discovery]');
      });
    }
  },
  {
    name: 'the interface context carries the screen, the language and at most the last 8 screens',
    async run({ browser, url }) {
      await withPage(browser, url, { storage: ACCEPTED }, {}, async ({ page }) => {
        await page.waitForSelector('[data-screen=discovery]');
        for (let i = 0; i < 5; i++) {
          await page.click('[data-action=settings]');
          await page.waitForSelector('[data-screen=settings]');
          await page.click('[data-action=back]');
          await page.waitForSelector('[data-screen=discovery]');
        }
        await until(page, () => window.__TOVRA_FAKE__.callsOf('set_ui_context').length >= 11, null, 'reports');
        const reports = await callsOf(page, 'set_ui_context');
        assertEqual(
          reports[0],
          { context: { screen: 'discovery', recent: ['discovery'], locale: 'en', device: null, firmware: null } },
          'first report'
        );
        const last = reports[reports.length - 1].context;
        assertEqual(
          last.recent,
          [
            'discovery',
            'settings',
            'discovery',
            'settings',
            'discovery',
            'settings',
            'discovery',
            'settings',
            'discovery'
          ].slice(-8),
          'recent'
        );
        assert(
          reports.every((r) => r.context.recent.length <= 8),
          'a report with more than 8 screens'
        );
      });
    }
  },
  {
    name: 'the dark theme replaces every themed token, and the choice follows the system',
    async run({ browser, url }) {
      await withPage(browser, url, {}, { colorScheme: 'dark' }, async ({ page }) => {
        await page.waitForSelector('[data-locale]');
        assertEqual(await page.evaluate(() => document.documentElement.dataset.theme), 'dark', 'system dark');
        const result = await page.evaluate(() => {
          const declared = (selector) => {
            for (const sheet of document.styleSheets) {
              for (const rule of sheet.cssRules) {
                if (rule.selectorText === selector && rule.style.getPropertyValue('--v-text')) {
                  return [...rule.style].filter((p) => p.startsWith('--'));
                }
              }
            }
            return [];
          };
          const light = declared(':root');
          const dark = declared(':root[data-theme="dark"]');
          const root = document.documentElement;
          const board = document.createElement('div');
          board.className = 'board';
          document.body.append(board);
          const read = (el, names) => names.map((n) => getComputedStyle(el).getPropertyValue(n).trim());
          const tiles = ['--tile-bg', '--tile-border', '--tile-shadow', '--n1', '--n4', '--n5', '--n6', '--n7'];
          root.dataset.theme = 'light';
          const lightValues = read(root, light);
          const lightTiles = read(board, tiles);
          root.dataset.theme = 'dark';
          const darkValues = read(root, light);
          const darkTiles = read(board, tiles);
          root.removeAttribute('data-theme');
          const bare = read(root, light);
          return {
            light,
            dark,
            same: light.filter((_, i) => lightValues[i] === darkValues[i]),
            bareIsLight: bare.every((v, i) => v === lightValues[i]),
            tilesSame: tiles.filter((_, i) => lightTiles[i] === darkTiles[i])
          };
        });
        assertEqual(result.light.length, 68, 'themed tokens in the light block');
        assertEqual([...result.dark].sort(), [...result.light].sort(), 'dark block replaces exactly the themed tokens');
        assertEqual(result.same, ['--v-toast-good', '--v-toast-error'], 'tokens equal in both themes');
        assert(result.bareIsLight, 'no attribute does not give the light values');
        assertEqual(result.tilesSame, [], 'tile tokens unchanged in dark');
        await page.click('[data-appearance=light]');
        await until(page, () => document.documentElement.dataset.theme === 'light', null, 'light chosen');
        assertEqual(await page.evaluate(() => localStorage.getItem('tovra.appearance')), 'light', 'stored appearance');
        await page.click('[data-appearance=system]');
        await until(page, () => document.documentElement.dataset.theme === 'dark', null, 'system again');
      });
    }
  },
  {
    name: 'reduced motion stops animations and transitions and keeps a short fade',
    async run({ browser, url }) {
      const probe = () => {
        const make = (cls) => {
          const el = document.createElement('div');
          el.className = cls;
          document.body.append(el);
          return getComputedStyle(el);
        };
        const s = {
          pulse: make('vl-pulse'),
          blink: make('vl-blink'),
          skeleton: make('vl-skeleton'),
          scrim: make('scrim'),
          surface: make('surface'),
          toast: make('toast'),
          btn: make('v-btn')
        };
        return {
          pulse: s.pulse.animationName,
          blink: s.blink.animationName,
          skeleton: s.skeleton.animationName,
          scrim: s.scrim.animationName,
          surface: `${s.surface.animationName} ${s.surface.animationDuration} ${s.surface.animationTimingFunction}`,
          toast: `${s.toast.animationName} ${s.toast.animationDuration}`,
          btn: s.btn.transitionDuration
        };
      };
      let normal;
      await withPage(browser, url, {}, {}, async ({ page }) => {
        await page.waitForSelector('[data-locale]');
        normal = await page.evaluate(probe);
      });
      assertEqual(
        [normal.pulse, normal.blink, normal.skeleton, normal.scrim],
        ['vl-pulse', 'vl-blink', 'vl-skeleton', 'vl-scrim-in'],
        'normal motion'
      );
      await withPage(browser, url, {}, { reducedMotion: 'reduce' }, async ({ page }) => {
        await page.waitForSelector('[data-locale]');
        assertEqual(
          await page.evaluate(probe),
          {
            pulse: 'none',
            blink: 'none',
            skeleton: 'none',
            scrim: 'none',
            surface: 'vl-fade-only 0.12s linear',
            toast: 'vl-fade-only 0.12s',
            btn: '0s'
          },
          'reduced motion'
        );
      });
    }
  },
  {
    name: 'an unknown address shows the error page in the light palette with its details',
    async run({ browser, url }) {
      const opened = await openPage(
        browser,
        url,
        { storage: { ...ACCEPTED, 'tovra.appearance': 'dark' } },
        { path: '/no-such-screen' }
      );
      try {
        await opened.page.waitForSelector('.error-page');
        const view = await opened.page.evaluate(() => ({
          title: document.querySelector('.error-page h1').textContent,
          details: document.querySelector('.details')?.textContent ?? null,
          background: getComputedStyle(document.querySelector('.error-page')).backgroundColor,
          theme: document.documentElement.dataset.theme
        }));
        assertEqual(view.title, 'Something broke', 'error title');
        assert(view.details?.startsWith('Technical details: '), `details line: ${view.details}`);
        assertEqual([view.background, view.theme], ['rgb(255, 255, 255)', 'dark'], 'white page in the dark theme');
        // The router reports the unknown route as an error of its own; nothing else may complain.
        assertEqual(
          opened.problems.filter((p) => !/404|Not found/i.test(p)),
          [],
          'problems'
        );
      } finally {
        await opened.context.close();
      }
    }
  }
];
