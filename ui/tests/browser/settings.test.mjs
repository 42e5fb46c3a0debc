// Settings, the legal reader, the notices and the feedback form in Chromium with the fake core.
import { createHash } from 'node:crypto';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { assert, assertEqual, callsOf, emit, openPage, still, texts, toastsSeen, until } from './harness.mjs';

const EN = texts('en');
const SHOTS = process.env.TOVRA_UI_SCREENSHOTS || new URL('../../test-results/screenshots', import.meta.url).pathname;
const storage = (lang = 'en') => ({ 'tovra.locale': lang, 'tovra.eula_accepted': '1' });
const DONGLE = {
  deviceId: 'AA:BB:CC:00:11:22',
  product: 'Tovra Dongle',
  firmware: { kind: 'version', major: 3, minor: 1 },
  control: false,
  tunnel: false,
  live: null
};

async function withPage(browser, url, scenario, body, options) {
  const opened = await openPage(browser, url, { storage: storage(), ...scenario }, options);
  try {
    await body(opened);
    assertEqual(opened.problems, [], 'console errors or policy violations');
  } finally {
    await opened.context.close();
  }
}

const text = (page, sel) => page.textContent(sel).then((s) => s.trim().replace(/\s+/g, ' '));

async function openSettings(page) {
  await page.waitForSelector('[data-screen=discovery]');
  await page.click('header [data-action=settings]');
  await page.waitForSelector('[data-screen=settings]');
}

async function shot(page, name) {
  mkdirSync(SHOTS, { recursive: true });
  await still(page);
  await page.screenshot({ path: join(SHOTS, `${name}.png`) });
}

// The notices data as the page fetches it, for tests that choose its packages.
const NOTICES = {
  core: [
    { name: 'libone', version: '1.0-1', license: 'MIT', repository: 'git://example.org/one.git', texts: ['a'] },
    {
      name: 'LibTwo',
      version: '2.0',
      license: 'BSD-3-Clause',
      repository: 'git@github.com:tovra/two.git',
      texts: ['a', 'b']
    },
    {
      name: 'three',
      version: '3',
      license: 'Zlib',
      repository: 'ftp://example.org/three',
      texts: ['b'],
      standard: true
    }
  ],
  page: [
    { name: 'svelte', version: '5.0.0', license: 'MIT', repository: 'https://github.com/sveltejs/svelte', texts: ['a'] }
  ],
  texts: { a: 'Text A', b: 'Text B' }
};

export default [
  {
    name: 'settings: back targets by headset, dongle and a running headset update',
    async run({ browser, url }) {
      await withPage(browser, url, { answers: { discover: [] } }, async ({ page }) => {
        await openSettings(page);
        assertEqual(await page.getAttribute('[data-screen=settings]', 'data-back'), 'discovery', 'neither');
        await page.click('[data-action=back]');
        await page.waitForSelector('[data-screen=discovery]');
        await openSettings(page);
        // A headset update makes the update screen the way back.
        await emit(page, 'upgrade://phase', { stage: 'transferring' });
        await until(
          page,
          () => document.querySelector('[data-screen=settings]')?.dataset.back === 'updating',
          null,
          'updating'
        );
      });
      await withPage(browser, url, { answers: { discover: [], list_dongles: [DONGLE] } }, async ({ page }) => {
        await openSettings(page);
        await until(
          page,
          () => document.querySelector('[data-screen=settings]')?.dataset.back === 'app',
          null,
          'dongle → app'
        );
        await page.click('[data-action=back]');
        await page.waitForSelector('[data-screen^="app/"]');
      });
    }
  },
  {
    name: 'settings: the crash switch turns back when saving fails; the update card with an unknown version',
    async run({ browser, url }) {
      const scenario = {
        answers: { discover: [], crash_logging_get: true, app_build_info: { testBuild: true } },
        failures: { crash_logging_set: { code: 'settings_save_failed', detail: null } }
      };
      await withPage(browser, url, scenario, async ({ page }) => {
        await openSettings(page);
        const pressed = () => page.getAttribute('[data-row=crash] button', 'aria-pressed');
        await until(
          page,
          () => document.querySelector('[data-row=crash] button')?.getAttribute('aria-pressed') === 'true',
          null,
          'read'
        );
        await until(
          page,
          () => document.querySelector('[data-field=update-text]')?.textContent.includes('(test)'),
          null,
          'test mark'
        );
        assertEqual(
          await text(page, '[data-field=update-text]'),
          'App version — (test)',
          'test build, unknown version'
        );
        assert(await page.$('[data-action=update-check]'), 'check button');
        await page.click('[data-row=crash] button');
        await until(page, () => window.__toastsSeen.length > 0, null, 'error toast');
        assertEqual(await pressed(), 'true', 'switch back in its former position');
        assertEqual(await toastsSeen(page), [`error: ${EN['err.settings_save_failed']}`], 'toast');
        assertEqual(await callsOf(page, 'crash_logging_set'), [{ enabled: false }], 'the write');
        assertEqual(await text(page, '[data-field=eyebrow]'), 'Tovra App', 'caption without a version');
        await shot(page, 'settings-en');
      });
      await withPage(browser, url, { answers: { discover: [] } }, async ({ page }) => {
        await openSettings(page);
        assertEqual(await text(page, '[data-field=update-text]'), 'App version —', 'no test mark');
        assert(await page.$('[data-row=soundscapes]'), 'storage row');
      });
    }
  },
  {
    name: 'settings: legal texts by language with their date, contents list and scroll rules',
    async run({ browser, url }) {
      for (const lang of ['en', 'fi', 'de']) {
        await withPage(browser, url, { storage: storage(lang), answers: { discover: [] } }, async ({ page }) => {
          await openSettings(page);
          for (const [row, count] of [
            ['terms', 11],
            ['privacy', 13],
            ['manual', 17]
          ]) {
            await page.click(`[data-row=${row}]`);
            await page.waitForSelector(`[data-screen=${row}] .legal b`);
            await until(
              page,
              (n) => document.querySelectorAll('.contents [data-entry]').length === n,
              count,
              `${row} entries`
            );
            const eyebrow = await text(page, `[data-screen=${row}] .u-eyebrow`);
            if (row !== 'manual') {
              const date = { en: '27 September 2026', fi: '27. syyskuuta 2026', de: '27. September 2026' }[lang];
              assert(eyebrow.endsWith(date), `${lang} ${row} date: ${eyebrow}`);
            }
            // Bold words inside list lines are no headings: the labels are the lines' bold texts.
            const labels = await page.$$eval('.contents [data-entry]', (els) => els.map((e) => e.textContent.trim()));
            const headings = await page.$$eval('.legal', ([card]) =>
              [...card.children]
                .filter(
                  (b) =>
                    b.tagName === 'B' &&
                    b.nextElementSibling?.tagName === 'BR' &&
                    (!b.previousElementSibling || b.previousElementSibling.tagName === 'BR') &&
                    !/\S/.test(b.previousSibling?.textContent ?? '')
                )
                .map((b) => b.textContent.trim())
            );
            assertEqual(labels, headings, `${lang} ${row} labels`);
            if (lang === 'de' && row === 'terms') assertEqual(labels[0], '1. Willkommen', 'German text');
            if (lang === 'en' && row === 'privacy') {
              assert(!labels.includes('Feedback:'), 'bold inside a line is no heading');
              // The end of the scroll marks the last heading.
              await page.$eval('.legal', (c) => c.scrollTo({ top: c.scrollHeight }));
              await until(
                page,
                (n) => document.querySelector('.contents .on')?.dataset.entry === String(n - 1),
                count,
                'last on'
              );
              // A click scrolls its heading to the top of the card.
              await page.click('.contents [data-entry="4"]');
              assertEqual(
                await page.getAttribute('.contents [data-entry="4"]', 'aria-current'),
                'true',
                'clicked entry on'
              );
              await until(
                page,
                () => {
                  const card = document.querySelector('.legal');
                  const b = [...card.children].find(
                    (e) =>
                      e.textContent.trim() === document.querySelector('.contents [data-entry="4"]').textContent.trim()
                  );
                  return Math.abs(b.getBoundingClientRect().top - card.getBoundingClientRect().top - 24) < 3;
                },
                null,
                'heading at the top'
              );
            }
            await shot(page, `legal-${row}-${lang}`);
            await page.click('[data-action=back]');
            await page.waitForSelector('[data-screen=settings]');
          }
        });
      }
    }
  },
  {
    name: 'settings: notices search, source links, a failed load and its retry',
    async run({ browser, url }) {
      // The shipped data: the counts shown are the file's, and each text sits under its digest once.
      await withPage(browser, url, { answers: { discover: [] } }, async ({ page }) => {
        await openSettings(page);
        await page.click('[data-row=notices]');
        await until(
          page,
          () => performance.getEntriesByType('resource').some((e) => /notices\.[\w-]+\.json$/.test(e.name)),
          null,
          'notices file asked for'
        );
        const shipped = await page.evaluate(async () => {
          const name = performance
            .getEntriesByType('resource')
            .map((e) => e.name)
            .find((n) => /notices\.[\w-]+\.json$/.test(n));
          return (await fetch(name)).json();
        });
        for (const group of ['core', 'page']) {
          await until(page, (g) => document.querySelector(`[data-count=${g}]`), group, 'counts');
          assertEqual(
            await text(page, `[data-count=${group}]`),
            `${shipped[group].length} libraries`,
            `${group} count`
          );
          assert(shipped[group].length > 0, `${group} has packages`);
        }
        const texts = Object.entries(shipped.texts);
        for (const [key, value] of texts)
          assertEqual(key, createHash('sha256').update(value, 'utf8').digest('hex').slice(0, 16), 'key');
        assertEqual(new Set(texts.map(([, v]) => v)).size, texts.length, 'each text once');
        const used = new Set([...shipped.core, ...shipped.page].flatMap((p) => p.texts));
        assertEqual(used.size, texts.length, 'every text used and every key present');
        assert(
          shipped.page.some((p) => p.name === 'svelte'),
          'svelte is in the page bundle'
        );
        assert(
          shipped.core.some((p) => p.name.startsWith('libwebkit2gtk-4.1')),
          'the web view library is linked'
        );
        await page.click('[data-entry=core]');
        await page.click('[data-package^=libwebkit2gtk] summary');
        await shot(page, 'notices-core');
      });
      await withPage(browser, url, { answers: { discover: [] } }, async ({ page, problems }) => {
        await openSettings(page);
        await page.route('**/notices.*.json', (route) => route.abort());
        await page.click('[data-row=notices]');
        await page.click('[data-entry=core]');
        await page.waitForSelector('[data-role=load-failed]');
        assertEqual(await text(page, '[data-role=load-failed]'), EN['notices.loadFailed'], 'failed text');
        await page.unroute('**/notices.*.json');
        await page.route('**/notices.*.json', (route) => route.fulfill({ json: NOTICES }));
        await page.click('[data-action=back]');
        await page.click('[data-row=notices]');
        assertEqual(await page.getAttribute('[data-entry=font]', 'aria-current'), 'true', 'first built-in selected');
        assertEqual(await text(page, '[data-field=licence]'), 'OFL-1.1', 'font licence');
        await shot(page, 'notices-font');
        await page.click('[data-entry=core]');
        await page.waitForSelector('.list-view [data-field=search]');
        assertEqual(await text(page, '[data-count=core]'), '3 libraries', 'count');
        const names = () => page.$$eval('[data-package]', (els) => els.map((e) => e.dataset.package));
        await page.fill('[data-field=search]', 'LIB');
        assertEqual(await names(), ['libone', 'LibTwo'], 'capitals');
        await page.fill('[data-field=search]', ' lib ');
        assertEqual(await names(), ['libone', 'LibTwo'], 'small letters');
        await page.fill('[data-field=search]', 'nothing');
        await page.waitForSelector('[data-role=none]');
        await page.fill('[data-field=search]', '');
        // Https sources open in a new window, the way the shell hands them to the system's browser.
        await page
          .context()
          .route(/^https:\/\/(example\.org|github\.com)\//, (route) => route.fulfill({ body: 'source' }));
        const links = [];
        for (const name of ['libone', 'LibTwo', 'three']) {
          await page.click(`[data-package="${name}"] summary`);
          const link = await page.$(`[data-package="${name}"] [data-action=package-source]`);
          if (link) {
            const [popup] = await Promise.all([page.context().waitForEvent('page'), link.click()]);
            await popup.waitForLoadState();
            links.push(popup.url());
            await popup.close();
          } else links.push(null);
        }
        assertEqual(links, ['https://example.org/one.git', 'https://github.com/tovra/two.git', null], 'links');
        assertEqual(await callsOf(page, 'plugin:opener|open_url'), [], 'not through the opener');
        assertEqual(await page.$$eval('a[target=_blank]', (els) => els.length), 0, 'the links are gone');
        assertEqual(
          await page.$$eval('[data-package=LibTwo] pre', (els) => els.map((e) => e.textContent)),
          ['Text A', 'Text B'],
          'texts by key'
        );
        assert(await page.$('[data-package=three] .note'), 'standard-text note');
        await shot(page, 'notices-list');
        // The aborted first load is the one console error expected here.
        const expected = problems.filter((p) => p.includes('net::ERR_FAILED'));
        assertEqual(expected.length, 1, 'one failed load');
        problems.splice(0, problems.length, ...problems.filter((p) => !expected.includes(p)));
      });
    }
  },
  {
    name: 'settings: the feedback form: field errors, attachment limits, sending and failing',
    async run({ browser, url }) {
      const scenario = {
        answers: { discover: [] },
        failures: { send_feedback: { code: 'report_failed', detail: 'x' } }
      };
      await withPage(browser, url, scenario, async ({ page }) => {
        await openSettings(page);
        await page.click('[data-row=feedback]');
        await page.waitForSelector('[data-screen=feedback]');
        await page.click('[data-action=send]');
        assertEqual(
          await page.$$eval('.error', (els) => els.map((e) => e.textContent.trim())),
          [EN.feedback_error_name_required, EN.feedback_error_email_required, EN.feedback_error_message_required],
          'every error at once'
        );
        await page.fill('[data-field=name]', '  Ann ');
        await page.fill('[data-field=email]', 'ann@examplefi');
        await page.fill('[data-field=message]', 'It hums.');
        await page.click('[data-action=send]');
        assertEqual(
          await page.$$eval('.error', (els) => els.map((e) => e.textContent.trim())),
          [EN.feedback_error_email_invalid],
          'email'
        );
        assertEqual(await page.getAttribute('[data-field=email]', 'aria-invalid'), 'true', 'aria-invalid');
        await page.fill('[data-field=email]', ' ann@example.fi ');
        const big = { name: 'big.log', mimeType: 'text/plain', buffer: Buffer.alloc(204801, 'a') };
        await page.setInputFiles('[data-field=file]', big);
        await until(page, () => window.__toastsSeen.length > 0, null, 'too large');
        assertEqual(await toastsSeen(page), [`info: ${EN.feedback_attach_too_large}`], 'refused');
        const fits = { name: 'crash.log', mimeType: 'text/plain', buffer: Buffer.alloc(204800, 'b') };
        await page.setInputFiles('[data-field=file]', fits);
        await page.waitForSelector('[data-role=attachment]');
        await page.click('[data-action=remove-attachment]');
        await page.setInputFiles('[data-field=file]', fits);
        await page.waitForSelector('[data-role=attachment]');
        await shot(page, 'feedback-en');
        await page.click('[data-action=send]');
        await until(page, () => window.__toastsSeen.some((t) => t.startsWith('error: ')), null, 'send error');
        assert((await toastsSeen(page)).includes(`error: ${EN['err.report_failed']}`), 'report_failed text');
        assertEqual(await page.inputValue('[data-field=name]'), '  Ann ', 'name kept');
        assertEqual(await page.inputValue('[data-field=message]'), 'It hums.', 'message kept');
        assert(await page.$('[data-role=attachment]'), 'attachment kept');
        const [sent] = await callsOf(page, 'send_feedback');
        assertEqual(
          [
            sent.req.name,
            sent.req.email,
            sent.req.message,
            sent.req.attachment.name,
            sent.req.attachment.data_base64.length
          ],
          ['Ann', 'ann@example.fi', 'It hums.', 'crash.log', 273068],
          'request'
        );
        assertEqual(
          Buffer.from(sent.req.attachment.data_base64, 'base64').equals(fits.buffer),
          true,
          'base64 of the bytes'
        );
        await page.evaluate(() => window.__TOVRA_FAKE__.answer('send_feedback', null));
        await page.click('[data-action=send]');
        await page.waitForSelector('[data-screen=settings]');
        await until(page, (t) => window.__toastsSeen.includes(t), `success: ${EN.feedback_sent_success}`, 'thanks');
        // From the guide's contact link the form returns to the guide.
        await page.click('[data-row=manual]');
        await page.click('[data-action=contact]');
        await page.waitForSelector('[data-screen=feedback]');
        assertEqual(await page.inputValue('[data-field=name]'), '', 'name starts empty');
        await page.fill('[data-field=name]', 'Ann');
        await page.fill('[data-field=email]', 'ann@example.fi');
        await page.fill('[data-field=message]', 'Again');
        await page.press('[data-field=email]', 'Enter');
        await page.waitForSelector('[data-screen=manual]');
      });
    }
  }
];
