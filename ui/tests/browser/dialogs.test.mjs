// Open dialogs hold the keyboard, in Chromium with the fake core: Tab and Shift+Tab stay on the top
// dialog's controls, Enter never reaches the screen behind, Escape closes the dialogs that take
// it wherever the focus is inside them, and with two dialogs open only the top one is live.
import {
  assert,
  assertEqual,
  assertCoversWindow,
  assertHoldsKeyboard,
  callsOf,
  emit,
  openPage,
  screenBehind,
  settle,
  until
} from './harness.mjs';
import { HEADSET_ID, dongleLive, headsetRecord, headsetSnapshot } from './fixtures.mjs';

const ACCEPTED = { 'tovra.locale': 'en', 'tovra.eula_accepted': '1' };
const HEADSET = headsetSnapshot({
  streaming: { codec: 'aac', lossless: false, bitrate: 256000, rssi: -50, linkQuality: 0 }
});
const DONGLE_ID = 'AA:BB:CC:00:11:22';
const DONGLE = {
  deviceId: DONGLE_ID,
  product: 'Mosker Dongle',
  firmware: { kind: 'version', major: 3, minor: 1 },
  control: true,
  tunnel: true,
  live: dongleLive(DONGLE_ID)
};
const BRANCHES = ['stable', 'beta'].map((id, i) => ({
  id,
  name: id,
  description: '',
  description_fi: '',
  description_de: '',
  latest_version: `2.${i}.0`,
  firmware_path: `${id}.bin`
}));
const SCENARIO = {
  // The firmware notice was offered before, so it does not open by itself.
  storage: { ...ACCEPTED, 'tovra.fwNotice.seen': JSON.stringify({ [HEADSET_ID]: '2.1.0' }) },
  answers: {
    discover: [headsetRecord()],
    connect: HEADSET,
    connected_headsets: [],
    list_dongles: [DONGLE],
    soundscape_list: [],
    soundscape_marks: { seen: [], announced: [] },
    soundscape_storage: 1_234_567,
    check_firmware: { branches: BRANCHES, update_available: true, current_version: '1.4.7' }
  }
};

async function withPage(browser, url, scenario, options, body) {
  const opened = await openPage(browser, url, scenario, options);
  try {
    await body(opened);
    assertEqual(opened.problems, [], 'console errors or policy violations');
  } finally {
    await opened.context.close();
  }
}

const CONNECT = `[data-device="${HEADSET_ID}"] [data-action=connect]:not([disabled])`;
const SETTINGS = 'header [data-action=settings]';

// Presses on the dialog's title: the focus is then on the dialog itself, on no control.
async function pressTitle(page, dialog) {
  const box = await page.$eval(dialog, (d) => {
    const r = d.closest('.surface').querySelector('h2').getBoundingClientRect();
    return [r.x + 2, r.y + r.height / 2];
  });
  await page.mouse.click(box[0], box[1]);
}

export default [
  {
    name: 'dialogs: those opened from inside a card cover the window and take the clicks aimed behind them',
    async run({ browser, url }) {
      await withPage(browser, url, SCENARIO, {}, async ({ page }) => {
        const cases = [
          // opens the screen, opens the dialog, the dialog, what lies behind it
          [
            `[data-device="${HEADSET.deviceId}"] [data-action=connect]`,
            '[data-action=codec]',
            'codec',
            '[data-section=dongle]'
          ],
          [null, '[data-row=factory-reset]', 'reset-factory', '[data-section=dongle]'],
          ['[data-section=dongle]', '[data-row=help]', 'dongle-help', '[data-section=lab]'],
          [null, '[data-row=about]', 'dongle-about', 'header [data-action=settings]'],
          [
            'header [data-action=settings]',
            '[data-action=delete-downloads]:not([disabled])',
            'delete-downloads',
            '[data-row=manual]'
          ]
        ];
        for (const [screen, open, dialog, behind] of cases) {
          if (screen) await page.click(screen);
          await page.click(open);
          const sel = `[data-dialog=${dialog}]`;
          await page.waitForSelector(sel);
          await assertCoversWindow(page, sel, behind);
          await page.keyboard.press('Escape');
          await page.waitForSelector(sel, { state: 'detached' });
        }
      });
    }
  },
  {
    name: 'dialogs: Tab and Shift+Tab stay in every kind of dialog, Enter never reaches the screen behind, Escape closes those that take it',
    async run({ browser, url }) {
      // the dialog, the presses that open it from the search screen, whether Escape closes it
      const cases = [
        ['delete-downloads', [SETTINGS, '[data-action=delete-downloads]:not([disabled])'], true],
        ['codec', [CONNECT, '[data-action=codec]'], true],
        ['reset-factory', [CONNECT, '[data-row=factory-reset]'], true],
        ['dongle-help', [CONNECT, '[data-section=dongle]', '[data-row=help]'], true],
        ['dongle-about', [CONNECT, '[data-section=dongle]', '[data-row=about]'], true],
        ['dongle-pair', ['[data-device=dongle] [data-action=pair-dongle]'], true],
        ['disconnect', [CONNECT, '[data-action=back]'], true],
        ['branch-picker', [CONNECT, '[data-action=firmware-update]:not([disabled])'], false]
      ];
      for (const [name, presses, escapes] of cases) {
        await withPage(browser, url, SCENARIO, {}, async ({ page }) => {
          const dialog = `[data-dialog=${name}]`;
          const open = async (steps) => {
            for (const sel of steps) await page.click(sel);
            await page.waitForSelector(dialog);
          };
          await open(presses);
          await settle(page);
          await assertHoldsKeyboard(page, dialog);

          await pressTitle(page, dialog);
          await page.keyboard.press('Escape');
          await settle(page);
          assertEqual(await page.locator(dialog).count(), escapes ? 0 : 1, `${name}: open after Escape`);
          if (escapes) {
            await open(presses.slice(-1));
            await settle(page);
          } else {
            // From the dialog itself Tab goes to its first control.
            await page.keyboard.press('Tab');
          }

          // Round the dialog and back: Enter lands on the control the walk began with.
          await assertHoldsKeyboard(page, dialog, 4);
          const behind = await screenBehind(page);
          await page.keyboard.press('Enter');
          await settle(page);
          assertEqual(await screenBehind(page), behind, `${name}: the screen after Enter`);
        });
      }
    }
  },
  {
    name: 'dialogs: over the update prompt the close-blocked dialog alone takes keys and clicks; closed, the prompt has them again',
    async run({ browser, url }) {
      const scenario = {
        storage: ACCEPTED,
        answers: {
          discover: [],
          'plugin:app|version': '1.5.0',
          update_channel: 'stable',
          'plugin:updater|check': {
            rid: 1,
            currentVersion: '1.5.0',
            version: '1.6.0',
            date: null,
            body: null,
            rawJson: {}
          },
          upgrade_active: true
        },
        failures: { abort: { code: 'internal', detail: 'no' } }
      };
      // Toasts stay until dismissed here, so the one beside the dialogs cannot time out mid-test.
      const keepToasts = () => {
        const later = window.setTimeout;
        window.setTimeout = (fn, ms, ...args) => (ms === 5000 ? 0 : later(fn, ms, ...args));
      };
      await withPage(browser, url, scenario, { initScripts: [keepToasts] }, async ({ page }) => {
        const prompt = '[data-dialog=update-prompt]';
        const blocked = '[data-dialog=close-blocked]';
        await page.waitForSelector(prompt);
        await until(page, () => window.__TOVRA_FAKE__.listenerCount('upgrade://close-blocked') === 1, null, 'listener');
        // A failed cancel leaves a toast beside the dialogs.
        await emit(page, 'upgrade://close-blocked');
        await page.waitForSelector(blocked);
        await page.click('[data-action=cancel-upgrade]');
        await page.waitForSelector('.toast[data-kind=error]');
        assertEqual(await callsOf(page, 'abort'), [null], 'the cancel was asked');

        await emit(page, 'upgrade://close-blocked');
        await page.waitForSelector(blocked);
        await settle(page);
        await assertHoldsKeyboard(page, blocked);
        // A click on the toast's close button does not reach it.
        const close = await page.$eval('.toast__close', (e) => {
          const b = e.getBoundingClientRect();
          return [b.x + b.width / 2, b.y + b.height / 2];
        });
        await page.mouse.click(close[0], close[1]);
        await settle(page);
        assertEqual(await page.locator('.toast').count(), 1, 'the toast after a click on its close button');
        assertEqual(await page.locator(blocked).count(), 1, 'the close-blocked dialog after the click');
        await page.keyboard.press('Escape');
        await settle(page);
        assertEqual(await page.locator(blocked).count(), 1, 'the close-blocked dialog after Escape');

        await page.click('[data-action=continue-upgrade]');
        await page.waitForSelector(blocked, { state: 'detached' });
        await settle(page);
        await assertHoldsKeyboard(page, prompt);
        assert(
          await page.$eval(prompt, (d) => d.closest('.surface').contains(document.activeElement)),
          'the focus went back to the prompt'
        );
        assertEqual(await page.locator('.toast').count(), 1, 'the toast under the prompt');
      });
    }
  },
  {
    name: 'dialogs: the numbered steps sit inside their inset box, under the title or the text before them',
    async run({ browser, url }) {
      const unpaired = { ...headsetRecord(), id: '001122334455', name: 'Tovra HQZ40', paired: false };
      const scenario = { ...SCENARIO, answers: { ...SCENARIO.answers, discover: [headsetRecord(), unpaired] } };
      // the dialog, the press that opens it, the gap above the box (24 px under the title, 16 after text)
      const cases = [
        ['dongle-pair', '[data-device=dongle] [data-action=pair-dongle]', 24],
        ['pair-help', '[data-device="001122334455"] [data-action=pair]', 16]
      ];
      await withPage(browser, url, scenario, {}, async ({ page }) => {
        for (const [name, press, above] of cases) {
          await page.click(press);
          const dialog = `[data-dialog=${name}]`;
          await page.waitForSelector(dialog);
          await settle(page);
          const got = await page.$eval(dialog, (d) => {
            const box = d.closest('.surface').querySelector('ol.dlg-steps');
            const r = box.getBoundingClientRect();
            const inner = r.left + box.clientLeft;
            const rows = [...box.children].map((li) => {
              const row = li.getBoundingClientRect();
              const text = document.createRange();
              text.selectNodeContents(li);
              const first = text.getClientRects()[0];
              return {
                number: Math.round(row.left - inner),
                column: getComputedStyle(li).gridTemplateColumns.split(' ')[0],
                // the text's box may start a fraction of a pixel before the column's edge
                text: Math.abs(first.left - inner - 54) < 1 ? 54 : first.left - inner,
                divider: li.previousElementSibling
                  ? Math.round(row.left + parseFloat(getComputedStyle(li, '::after').left) - inner)
                  : null
              };
            });
            return {
              above: Math.round(r.top - box.previousElementSibling.getBoundingClientRect().bottom),
              rows
            };
          });
          const want = [0, 1, 2].map((i) => ({ number: 16, column: '22px', text: 54, divider: i ? 54 : null }));
          assertEqual(got, { above, rows: want }, `${name}: the steps' geometry`);
          await page.keyboard.press('Escape');
          if (name === 'pair-help') await page.click('[data-action=done]');
          await page.waitForSelector(dialog, { state: 'detached' });
        }
      });
    }
  }
];
