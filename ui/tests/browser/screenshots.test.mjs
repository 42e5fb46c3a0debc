// Pictures of the frame in each language and theme, for people to look at: the first-run
// language page, the terms page and the close-blocked dialog over the next screen.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { emit, openPage, still, until } from './harness.mjs';

const OUT = process.env.TOVRA_UI_SCREENSHOTS || new URL('../../test-results/screenshots', import.meta.url).pathname;

export default [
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
