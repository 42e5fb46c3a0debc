// Pictures of the frame in each language and theme, for people to look at: the first-run
// language page, the terms page and the close-blocked dialog over the next screen.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { assert, assertEqual, emit, openPage, still, until } from './harness.mjs';
import { FREQS, HEADSET_ID as ID, headsetRecord, headsetSnapshot } from './fixtures.mjs';

const OUT = process.env.TOVRA_UI_SCREENSHOTS || new URL('../../test-results/screenshots', import.meta.url).pathname;

const HEADSET = headsetSnapshot({
  anc: {
    enabled: true,
    mode: 1,
    modesCount: 3,
    leakthroughConfig: { mode: 1, steps: 7, stepSizeDb: 2, minGainDb: -6, initialStep: 4 },
    leakthroughStep: 4,
    active: 'anc'
  },
  eq: {
    present: true,
    presets: [0, 1, 2, 3, 4, 5, 6, 63],
    selected: 63,
    bandCount: 10,
    bands: FREQS.map((freqHz, index) => ({ index, freqHz, gainDb: [0, 4, 5, 0, -5, -4, 0, 2, 0, 0][index] })),
    pendingSet: null
  }
});

/** Words of the lab's tile titles broken over lines other than at a soft hyphen, and tiles they overflow. */
const tileFaults = (page) =>
  page.$$eval('[data-part=noise-control] [role=radio] span', (spans) =>
    spans.flatMap((span) => {
      const faults = [];
      if (getComputedStyle(span).hyphens === 'auto') faults.push(`${span.textContent}: hyphenated by the browser`);
      const text = span.firstChild;
      const range = document.createRange();
      const top = (i) => {
        range.setStart(text, i);
        range.setEnd(text, i + 1);
        // A letter right after a line break may also report a box at the end of the line above.
        return Math.max(...[...range.getClientRects()].map((r) => Math.round(r.top)));
      };
      for (let i = 1; i < text.length; i++) {
        const at = text.data[i - 1];
        if (at !== ' ' && text.data[i] !== ' ' && at !== '\u00ad' && top(i) !== top(i - 1))
          faults.push(`${span.textContent}: broken inside a word at ${i}`);
      }
      const tile = span.parentElement.getBoundingClientRect();
      const box = span.getBoundingClientRect();
      if (box.left < tile.left || box.right > tile.right) faults.push(`${span.textContent}: wider than its tile`);
      return faults;
    })
  );

const apart = (a, b) => a.right <= b.left || b.right <= a.left || a.bottom <= b.top || b.bottom <= a.top;
const rect = (page, sel) =>
  page.$eval(sel, (el) => {
    const r = el.getBoundingClientRect();
    return { left: r.left, right: r.right, top: r.top, bottom: r.bottom };
  });

export default [
  {
    name: 'screenshots of the settings rows, the lab tiles, the equaliser graph and a toast over the Top 100 panel',
    async run({ browser, url }) {
      mkdirSync(OUT, { recursive: true });
      for (const lang of ['en', 'fi', 'de']) {
        for (const theme of ['light', 'dark']) {
          const { page, context, problems } = await openPage(browser, url, {
            storage: {
              'tovra.locale': lang,
              'tovra.appearance': theme,
              'tovra.eula_accepted': '1',
              'tovra.sweeper.introShown': 'true'
            },
            answers: {
              discover: [headsetRecord()],
              connect: HEADSET,
              connected_headsets: [],
              soundscape_storage: 3_000_000
            },
            failures: { leaderboard_fetch: { code: 'leaderboard_unavailable', detail: null } }
          });
          const shot = async (name) => {
            await still(page);
            await page.screenshot({ path: join(OUT, `${name}-${lang}-${theme}.png`) });
          };
          const at = `${lang} ${theme}`;
          try {
            await page.click('header [data-action=settings]');
            await page.waitForSelector('[data-row=soundscapes] [data-action=delete-downloads]:not([disabled])');
            const icon = (row) => rect(page, `[data-row=${row}] svg`).then((r) => Math.round(r.left));
            assertEqual(await icon('soundscapes'), await icon('language'), `${at}: storage row indent`);
            await shot('settings');
            await page.click('[data-action=back]');

            await page.click(`[data-device="${ID}"] [data-action=connect]`);
            await page.waitForSelector('[data-part=noise-control] [role=radio]');
            for (const [width, height] of [
              [1024, 720],
              [900, 640]
            ]) {
              await page.setViewportSize({ width, height });
              assertEqual(await tileFaults(page), [], `${at} at ${width} px: lab tiles`);
            }
            await page.setViewportSize({ width: 1024, height: 720 });
            await shot('lab');

            await page.click('[data-section=eq]');
            await page.waitForSelector('[data-part=eq-graph] [data-band="9"]');
            const plot = await rect(page, '[data-part=eq-graph] svg');
            const labels = await page.$$eval('[data-part=eq-graph] :is(span, text)', (els) =>
              els
                .filter((e) => /^[+\u22120-9]/.test(e.textContent.trim()) && !e.closest('[data-part=eq-freqs]'))
                .map((e) => {
                  const r = e.getBoundingClientRect();
                  return { text: e.textContent.trim(), left: r.left, right: r.right, top: r.top, bottom: r.bottom };
                })
            );
            assertEqual(
              labels.map((l) => l.text),
              ['+5', '0', '\u22125'],
              `${at}: the gain scale`
            );
            for (const l of labels) assert(apart(l, plot), `${at}: gain label ${l.text} lies under the curve`);
            await shot('eq');

            await page.click('[data-section=mine]');
            await page.click('[data-action=show-top100]');
            await page.waitForSelector('[data-dialog=top100]');
            // Measured as the toast shows: a toast lives 5 s, which a loaded machine may spend.
            await until(
              page,
              () => {
                const toast = document.querySelector('.toast');
                const ok = document.querySelector('[data-action=close-top100]');
                if (!toast || !ok) return false;
                const [a, b] = [toast.getBoundingClientRect(), ok.getBoundingClientRect()];
                window.__toastClear = a.right <= b.left || b.right <= a.left || a.bottom <= b.top || b.bottom <= a.top;
                return true;
              },
              null,
              'error toast over the panel'
            );
            assert(await page.evaluate(() => window.__toastClear), `${at}: the toast covers the panel's OK button`);
            await shot('top100-toast');
            if (problems.length) throw new Error(problems.join('; '));
          } finally {
            await context.close();
          }
        }
      }
    }
  },
  {
    name: 'screenshots of the frame in every language and theme',
    async run({ browser, url }) {
      mkdirSync(OUT, { recursive: true });
      for (const lang of ['en', 'fi', 'de']) {
        for (const theme of ['light', 'dark']) {
          const { page, context, problems } = await openPage(browser, url, {
            storage: { 'tovra.locale': lang, 'tovra.appearance': theme }
          });
          const shot = async (name) => {
            await still(page);
            await page.screenshot({ path: join(OUT, `${name}-${lang}-${theme}.png`) });
          };
          try {
            await page.waitForSelector('[data-locale]');
            await shot('language');
            await page.click('[data-action=confirm-language]');
            await page.waitForSelector('[data-action=agree]', { state: 'attached' });
            await page.click('label.agree');
            await shot('terms');
            await page.click('[data-action=continue]');
            await until(
              page,
              () => window.__TOVRA_FAKE__.listenerCount('upgrade://close-blocked') === 1,
              null,
              'listener'
            );
            await emit(page, 'upgrade://close-blocked');
            await page.waitForSelector('[data-dialog=close-blocked]');
            await shot('close-blocked');
            if (problems.length) throw new Error(problems.join('; '));
          } finally {
            await context.close();
          }
        }
      }
    }
  }
];
