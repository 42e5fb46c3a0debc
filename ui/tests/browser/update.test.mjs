// The application's own update in Chromium: the start-up check and its prompt, the settings
// card, and installs through the fake core and a fake shell updater (check, download_and_install
// with its call events, restart).

import { assert, assertEqual, callsOf, emit, openPage, settle, texts, until } from './harness.mjs';

const EN = texts('en');
const ACCEPTED = { 'tovra.locale': 'en', 'tovra.eula_accepted': '1' };
const HANDLE = { rid: 1, currentVersion: '1.5.0', version: '1.6.0', date: null, body: null, rawJson: {} };
const NO_RELEASE = 'Could not fetch a valid release JSON';
const BODY = EN['update.promptBody'].replace('{version}', '1.6.0');

const stable = (extra = {}) => ({
  answers: {
    discover: [],
    'plugin:app|version': '1.5.0',
    update_channel: 'stable',
    'plugin:updater|check': HANDLE,
    upgrade_active: false,
    ...extra
  }
});
const staging = (extra = {}) =>
  stable({ update_channel: 'staging', 'plugin:updater|check': null, staging_update_check: '1.6.0', ...extra });

async function withPage(browser, url, scenario, body, storage = ACCEPTED) {
  const opened = await openPage(browser, url, { storage, ...scenario });
  try {
    await body(opened);
    assertEqual(opened.problems, [], 'console errors or policy violations');
  } finally {
    await opened.context.close();
  }
}

const text = (page, sel) => page.textContent(sel).then((s) => s.trim().replace(/\s+/g, ' '));
const prompt = '[data-dialog=update-prompt]';
const promptShown = (page) =>
  page
    .locator(prompt)
    .count()
    .then((n) => n === 1);
const fake = (page, method, ...args) => page.evaluate(([m, a]) => window.__TOVRA_FAKE__[m](...a), [method, args]);

async function openSettings(page) {
  await page.waitForSelector('[data-screen=discovery]');
  await page.click('header [data-action=settings]');
  await page.waitForSelector('[data-screen=settings]');
}
const cardText = (page) => text(page, '[data-field=update-text]');

export default [
  {
    name: 'update: a silent start-up check that finds nothing or fails stays idle; the card then checks aloud',
    async run({ browser, url }) {
      for (const [what, scenario] of [
        ['nothing newer', stable({ 'plugin:updater|check': null })],
        ['no network', { ...stable(), failures: { 'plugin:updater|check': 'error sending request' } }]
      ]) {
        await withPage(browser, url, scenario, async ({ page }) => {
          await page.waitForSelector('[data-screen=discovery]');
          await until(page, () => window.__TOVRA_FAKE__.callsOf('plugin:updater|check').length === 1, null, what);
          await settle(page);
          assert(!(await promptShown(page)), `${what}: no prompt`);
          await openSettings(page);
          assertEqual(await cardText(page), EN['update.appVersion'].replace('{version}', '1.5.0'), `${what}: idle`);
          await page.click('[data-action=update-check]');
          const expected = what === 'no network' ? EN['update.failed'] : EN['update.upToDate'];
          await until(
            page,
            (t) => document.querySelector('[data-field=update-text]')?.textContent.trim() === t,
            expected,
            `${what}: after the check`
          );
          assert(!(await promptShown(page)), `${what}: a check from settings opens no prompt`);
        });
      }
    }
  },
  {
    name: 'update: an endpoint without a valid release manifest reads as up to date',
    async run({ browser, url }) {
      const scenario = { ...stable(), failures: { 'plugin:updater|check': NO_RELEASE } };
      await withPage(browser, url, scenario, async ({ page }) => {
        await openSettings(page);
        await page.click('[data-action=update-check]');
        await until(
          page,
          (t) => document.querySelector('[data-field=update-text]')?.textContent.trim() === t,
          EN['update.upToDate'],
          'up to date'
        );
      });
    }
  },
  {
    name: 'update: a found update opens the prompt, but only once the language and terms are behind',
    async run({ browser, url }) {
      await withPage(browser, url, stable(), async ({ page }) => {
        await page.waitForSelector(prompt);
        assertEqual(await text(page, `${prompt} .v-eyebrow`), 'Tovra App', 'caption');
        assertEqual(await text(page, `${prompt} h2`), EN['update.promptTitle'], 'title');
        assertEqual(await text(page, '[data-field=update-text]'), BODY, 'body');
        await page.click('[data-action=update-later]');
        await page.waitForSelector(prompt, { state: 'detached' });
        await openSettings(page);
        assertEqual(await cardText(page), EN['update.available'].replace('{version}', '1.6.0'), 'the card offers it');
      });
      // First run: the language page, then the terms; the prompt waits for both.
      await withPage(
        browser,
        url,
        stable(),
        async ({ page }) => {
          await page.waitForSelector('[data-action=confirm-language]');
          await until(page, () => window.__TOVRA_FAKE__.callsOf('plugin:updater|check').length === 1, null, 'checked');
          await settle(page);
          assert(!(await promptShown(page)), 'not on the language page');
          await page.click('[data-action=confirm-language]');
          await page.waitForSelector('[data-action=agree]');
          await settle(page);
          assert(!(await promptShown(page)), 'not on the terms page');
          await page.check('[data-action=agree]');
          await page.click('[data-action=continue]');
          await page.waitForSelector(prompt);
        },
        {}
      );
    }
  },
  {
    name: 'update: "Update now" under a running headset update, a failing query or a dongle update starts nothing',
    async run({ browser, url }) {
      for (const [what, scenario] of [
        ['upgrade_active true', stable({ upgrade_active: true })],
        ['upgrade_active fails', { ...stable(), failures: { upgrade_active: { code: 'internal', detail: null } } }]
      ]) {
        await withPage(browser, url, scenario, async ({ page }) => {
          await page.waitForSelector(prompt);
          await page.click('[data-action=update-now]');
          await until(
            page,
            (t) => document.querySelector('[data-field=update-text]')?.textContent.trim() === t,
            EN['update.blockedByUpgrade'],
            what
          );
          await settle(page);
          assertEqual(await callsOf(page, 'plugin:updater|download_and_install'), [], `${what}: no download`);
          assertEqual(await callsOf(page, 'plugin:process|restart'), [], `${what}: no restart`);
          assert(await page.isVisible('[data-action=update-now]'), `${what}: offered again`);
        });
      }
      // A dongle firmware update: the dongle store shows it running.
      const dongleId = 'AA:BB:CC:00:11:22';
      const scenario = staging({
        list_dongles: [
          {
            deviceId: dongleId,
            product: 'Mosker Dongle',
            firmware: { kind: 'version', major: 3, minor: 1 },
            control: false,
            tunnel: false,
            live: null
          }
        ],
        dongle_check_firmware: { current: '3.1', latest: '3.2', decision: 'update', source: 'bundled' }
      });
      await withPage(browser, url, scenario, async ({ page }) => {
        await page.waitForSelector(prompt);
        await page.click('[data-action=update-later]');
        await page.click('[data-device=dongle] [data-action=open-dongle]');
        await page.waitForSelector('[data-page=dongle]');
        await page.click('[data-action=firmware-update]');
        await page.waitForSelector('[data-page=dongle-update][data-stage=checked]');
        await page.click('[data-action=start-update]');
        await page.waitForSelector('[data-page=dongle-update][data-stage=running]');
        await page.click('header [data-action=settings]');
        await page.waitForSelector('[data-screen=settings]');
        await page.click('[data-action=update-install]');
        await until(
          page,
          (t) => document.querySelector('[data-field=update-text]')?.textContent.trim() === t,
          EN['update.blockedByDongleUpgrade'],
          'dongle update'
        );
        await settle(page);
        assertEqual(await callsOf(page, 'upgrade_active'), [], 'refused before asking the core');
        assertEqual(await callsOf(page, 'staging_update_install'), [], 'no install');
      });
    }
  },
  {
    name: 'update: staging progress follows its events, the listener goes after success and after failure',
    async run({ browser, url }) {
      await withPage(browser, url, staging(), async ({ page }) => {
        await page.waitForSelector(prompt);
        await fake(page, 'hold', 'staging_update_install');
        await page.click('[data-action=update-now]');
        await until(page, () => window.__TOVRA_FAKE__.callsOf('staging_update_install').length === 1, null, 'install');
        assertEqual(await fake(page, 'listenerCount', 'app-update://progress'), 1, 'listening');
        for (const pct of [0, 40, 80]) {
          await emit(page, 'app-update://progress', { percent: pct });
          await until(
            page,
            (t) => document.querySelector('[data-field=update-progress]')?.textContent.trim() === t,
            EN['update.downloading'].replace('{pct}', String(pct)),
            `${pct}%`
          );
        }
        assertEqual(await page.locator(`${prompt} button`).count(), 0, 'no buttons while downloading');
        await fake(page, 'release', 'staging_update_install');
        await until(page, () => window.__TOVRA_FAKE__.callsOf('plugin:process|restart').length === 1, null, 'restart');
        await settle(page);
        assertEqual(await fake(page, 'listenerCount', 'app-update://progress'), 0, 'listener gone');
        assertEqual(
          await page.getAttribute('[data-role=update-bar]', 'style'),
          'width: 100%;',
          'the bar is full when the app restarts'
        );
      });
      const failing = {
        ...staging(),
        failures: { staging_update_install: { code: 'update_install_failed', detail: 'signature' } }
      };
      await withPage(browser, url, failing, async ({ page }) => {
        await page.waitForSelector(prompt);
        await page.click('[data-action=update-now]');
        await until(
          page,
          (t) => document.querySelector('[data-field=update-text]')?.textContent.trim() === t,
          EN['update.failed'],
          'failed'
        );
        await settle(page);
        assertEqual(await fake(page, 'listenerCount', 'app-update://progress'), 0, 'listener gone after failure');
        assertEqual(await callsOf(page, 'plugin:process|restart'), [], 'no restart');
      });
    }
  },
  {
    name: 'update: stable progress without a total stays 0 until Finished, then the app restarts',
    async run({ browser, url }) {
      await withPage(browser, url, stable(), async ({ page }) => {
        await page.waitForSelector(prompt);
        await fake(page, 'hold', 'plugin:updater|download_and_install');
        await page.click('[data-action=update-now]');
        await until(
          page,
          () => window.__TOVRA_FAKE__.callsOf('plugin:updater|download_and_install').length === 1,
          null,
          'download'
        );
        const [args] = await callsOf(page, 'plugin:updater|download_and_install');
        assertEqual(args.rid, 1, 'the checked handle');
        const shown = async (pct, what) =>
          until(
            page,
            (t) => document.querySelector('[data-field=update-progress]')?.textContent.trim() === t,
            EN['update.downloading'].replace('{pct}', String(pct)),
            what
          );
        await fake(page, 'emitTo', args.onEvent, { event: 'Started', data: { contentLength: null } });
        await fake(page, 'emitTo', args.onEvent, { event: 'Progress', data: { chunkLength: 65536 } });
        await settle(page);
        await shown(0, 'no total: 0');
        await fake(page, 'emitTo', args.onEvent, { event: 'Finished', data: null });
        await shown(100, 'finished: 100');
        await fake(page, 'release', 'plugin:updater|download_and_install');
        await until(page, () => window.__TOVRA_FAKE__.callsOf('plugin:process|restart').length === 1, null, 'restart');
        await settle(page);
        const unlistened = await callsOf(page, 'plugin:event|unlisten');
        assert(
          unlistened.some((u) => u.event === 'app-update://download' && u.eventId === args.onEvent),
          'the call listener is removed'
        );
      });
    }
  }
];
