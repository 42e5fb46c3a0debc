// The headset screens in Chromium with the fake core: search, connect, lab controls, Auracast,
// resets, the switch menu and the equaliser with the user's presets.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';

import {
  assert,
  assertEqual,
  callsOf,
  emit,
  openPage,
  settle,
  still,
  texts,
  toastsSeen,
  until,
  untilToasts
} from './harness.mjs';

const EN = texts('en');

const ACCEPTED = { 'tovra.locale': 'en', 'tovra.eula_accepted': '1' };
const SHOTS = process.env.TOVRA_UI_SCREENSHOTS || new URL('../../test-results/screenshots', import.meta.url).pathname;
const FREQS = [30, 55, 120, 250, 450, 600, 1000, 2500, 4000, 10000];

function headset({
  id = 'a1b2c3d4e5f6',
  btName = 'Tovra HQZ70.3',
  model = 'HQZ70.3',
  tovraVersion = 3,
  state = {}
} = {}) {
  return {
    sessionId: 1,
    deviceId: id,
    btName,
    model,
    firmwareGate: null,
    livePolling: false,
    state: {
      info: {
        features: { features: [5, 7, 8, 31].map((f) => ({ id: f, version: f === 31 ? tovraVersion : 1 })) },
        firmwareVersion: '1.4.7'
      },
      battery: { supported: [], levels: [], percent: 72 },
      anc: {
        enabled: true,
        mode: 1,
        modesCount: 3,
        leakthroughConfig: { mode: 1, steps: 7, stepSizeDb: 2, minGainDb: -6, initialStep: 4 },
        leakthroughStep: 4,
        active: 'transparency'
      },
      eq: {
        present: true,
        presets: [0, 1, 2, 3, 4, 5, 6, 63],
        selected: 2,
        bandCount: 10,
        bands: FREQS.map((freqHz, index) => ({ index, freqHz, gainDb: 0 })),
        pendingSet: null
      },
      multipoint: true,
      streaming: { codec: 'aac', lossless: false, bitrate: 256000, rssi: -50, linkQuality: 0 },
      promptVolume: { minDb: -30, maxDb: 0, stepDb: 3, currentDb: -12 },
      name: { maxPrefixBytes: 12, model, prefix: 'Tovra' },
      auracast: { supported: true, scanning: false, status: null, info: null, sources: [], error: null },
      ...state
    }
  };
}

const record = (id, name, paired, connected, dongle = false) => ({ id, name, paired, connected, dongle });
const DEVICES = [
  record('001122334455', 'Other HQZ40', false, false),
  record('a1b2c3d4e5f6', 'Tovra HQZ70.3', true, false),
  record('665544332211', 'Desk HQZ70.3', true, true)
];

async function withPage(browser, url, scenario, options, body) {
  const opened = await openPage(browser, url, { storage: ACCEPTED, ...scenario }, options);
  try {
    await body(opened);
    assertEqual(opened.problems, [], 'console errors or policy violations');
  } finally {
    await opened.context.close();
  }
}

/** Holds the answers of one command in the page until `release(cmd, value)` is evaluated. */
async function holdCommand(page, cmd) {
  await page.evaluate((name) => {
    const shell = window.__TOVRA_INTERNALS__;
    const invoke = shell.invoke.bind(shell);
    window.__held = [];
    window.release = (value) => window.__held.splice(0).forEach((r) => r(value));
    shell.invoke = (c, p) => (c === name ? (invoke(c, p), new Promise((r) => window.__held.push(r))) : invoke(c, p));
  }, cmd);
}

// Stops the installed clock a second ahead (a margin: it cannot be paused in the past); the
// page's timers then move only with runFor.
async function pauseClock(page) {
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
}

async function connectTo(page, id = 'a1b2c3d4e5f6') {
  await page.waitForSelector(`[data-device="${id}"] [data-action=connect]:not([disabled])`);
  await page.click(`[data-device="${id}"] [data-action=connect]`);
  await page.waitForSelector('[data-page=lab]');
}

const scenarioFor = (snap, extra = {}) => ({
  answers: { discover: DEVICES, connect: snap, connected_headsets: [], ...extra }
});
const text = (page, sel) => page.textContent(sel).then((s) => s.trim());

export default [
  {
    name: 'search: ends the session, lists headsets in order, and connects the one picked',
    async run({ browser, url }) {
      await withPage(browser, url, scenarioFor(headset()), {}, async ({ page }) => {
        await page.waitForSelector('[data-device="001122334455"]');
        const order = await page.$$eval('[data-device]', (els) => els.map((e) => e.dataset.device));
        assertEqual(order, ['665544332211', 'a1b2c3d4e5f6', '001122334455'], 'connected, paired, then the rest');
        assertEqual(
          await text(page, '[data-field=count]'),
          EN['discovery.countMany'].replace('{n}', '3'),
          'count line'
        );
        const calls = await page.evaluate(() =>
          window.__TOVRA_FAKE__.calls.map((c) => c.cmd).filter((c) => c === 'disconnect' || c === 'discover')
        );
        assertEqual(calls, ['disconnect', 'discover'], 'disconnect before the search');
        // Linux pairs in the system settings
        await page.click('[data-device="001122334455"] [data-action=pair]');
        await page.waitForSelector('[data-dialog=pair-help]');
        assertEqual(await callsOf(page, 'pair'), [], 'no pair command on Linux');
        await page.click('[data-action=done]');
        await connectTo(page);
        assertEqual(
          await callsOf(page, 'connect'),
          [{ device_id: 'a1b2c3d4e5f6', device_name: 'Tovra HQZ70.3' }],
          'connect arguments'
        );
        assertEqual(await text(page, '[data-field=connection]'), EN['discovery.statusConnected'], 'connection line');
      });
    }
  },
  {
    name: 'search: a failed connect stays on the list with its error line',
    async run({ browser, url }) {
      const scenario = { ...scenarioFor(null), failures: { connect: { code: 'device_unreachable', detail: 'x' } } };
      const markup = '<img src=x onerror="window.__pwned=1">HQZ40';
      scenario.answers.discover = [...DEVICES, record('0a0b0c0d0e0f', markup, false, false)];
      await withPage(browser, url, scenario, {}, async ({ page }) => {
        await page.waitForSelector('[data-device="a1b2c3d4e5f6"] [data-action=connect]:not([disabled])');
        await page.click('[data-device="a1b2c3d4e5f6"] [data-action=connect]');
        await page.waitForSelector('[data-error=connect]');
        assertEqual(await text(page, '[data-error=connect]'), EN['err.device_unreachable'], 'error text');
        assertEqual(await page.locator('[data-screen=discovery]').count(), 1, 'still on the search');
        // names from the radio are text
        assertEqual(await text(page, '[data-device="0a0b0c0d0e0f"] .name'), markup, 'name as text');
        assertEqual(await page.evaluate(() => window.__pwned ?? null), null, 'no markup ran');
      });
    }
  },
  {
    name: 'search and lab: peers named like built-in object members get the default picture in both themes',
    async run({ browser, url }) {
      for (const theme of ['light', 'dark']) {
        const picture = theme === 'dark' ? '/assets/products/HQZ70.3-hi-dark.png' : '/assets/products/HQZ70.3-hi.png';
        for (const name of ['constructor', 'toString', '__proto__']) {
          const scenario = scenarioFor(headset({ btName: name, model: null }));
          scenario.answers.discover = [record('a1b2c3d4e5f6', name, true, false)];
          await withPage(browser, url, scenario, { colorScheme: theme }, async ({ page }) => {
            await page.waitForSelector('[data-device="a1b2c3d4e5f6"] img');
            const card = await page.getAttribute('[data-device="a1b2c3d4e5f6"] img', 'src');
            assertEqual(card, picture, `${name} (${theme}): search card picture`);
            await connectTo(page);
            await page.waitForSelector('[data-part=device-header] img');
            const header = await page.getAttribute('[data-part=device-header] img', 'src');
            assertEqual(header, picture, `${name} (${theme}): device header picture`);
          });
        }
      }
    }
  },
  {
    name: 'session: a loss while connecting is ignored, an unexpected one returns to the search with a notice',
    async run({ browser, url }) {
      await withPage(browser, url, scenarioFor(headset()), {}, async ({ page }) => {
        await page.waitForSelector('[data-device="a1b2c3d4e5f6"] [data-action=connect]:not([disabled])');
        await holdCommand(page, 'connect');
        await page.click('[data-device="a1b2c3d4e5f6"] [data-action=connect]');
        await page.waitForSelector('[data-part=connecting]');
        await emit(page, 'session://status', {
          sessionId: 1,
          deviceId: 'a1b2c3d4e5f6',
          state: 'lost',
          reason: 'link_lost',
          expected: false
        });
        await page.evaluate((snap) => window.release(snap), headset());
        await page.waitForSelector('[data-page=lab]');
        await emit(page, 'session://status', { sessionId: 1, deviceId: 'a1b2c3d4e5f6', state: 'reconnecting' });
        await until(
          page,
          (t) => document.querySelector('[data-field=connection]')?.textContent.trim() === t,
          EN['device.stageReconnecting'],
          'reconnecting line'
        );
        await emit(page, 'session://status', {
          sessionId: 1,
          deviceId: 'a1b2c3d4e5f6',
          state: 'lost',
          reason: 'link_lost',
          expected: false
        });
        await page.waitForSelector('[data-dialog=disconnected]');
        assertEqual(await page.locator('[data-screen=discovery]').count(), 1, 'back on the search');
      });
    }
  },
  {
    name: 'session: leaving during a switch drops the late answer of its connect',
    async run({ browser, url }) {
      const list = [
        record('a1b2c3d4e5f6', 'Tovra HQZ70.3', true, true),
        record('665544332211', 'Desk HQZ70.3', true, true)
      ];
      await withPage(browser, url, scenarioFor(headset(), { connected_headsets: list }), {}, async ({ page }) => {
        await connectTo(page);
        await page.waitForSelector('[data-action=switch-headset]');
        await holdCommand(page, 'connect');
        await page.click('[data-action=switch-headset]');
        await page.click('[data-headset="665544332211"]');
        await until(
          page,
          (t) => document.querySelector('[data-field=connection]')?.textContent.trim() === t,
          EN['device.switching'],
          'switching line'
        );
        assertEqual(await text(page, '[data-field=name]'), 'Desk HQZ70.3', 'target name while switching');
        await page.click('[data-action=back]');
        await page.click('[data-action=disconnect]');
        await page.waitForSelector('[data-screen=discovery]');
        await until(
          page,
          () => window.__TOVRA_FAKE__.callsOf('disconnect').length === 2,
          null,
          'disconnect sent again on entering the search'
        );
        await page.evaluate((snap) => window.release(snap), headset({ id: '665544332211', btName: 'Desk HQZ70.3' }));
        await settle(page);
        assertEqual(await page.locator('[data-screen=discovery]').count(), 1, 'still on the search');
        assertEqual(await page.locator('[data-part=connecting]').count(), 0, 'not connecting');
        assertEqual((await callsOf(page, 'set_ui_context')).at(-1).context.device, null, 'no headset held');
        await page.waitForSelector('[data-device="a1b2c3d4e5f6"] [data-action=connect]:not([disabled])');
      });
    }
  },
  {
    name: 'lab: a transparency drag sends the first and the last step, the release after them',
    async run({ browser, url }) {
      await withPage(browser, url, scenarioFor(headset()), {}, async ({ page }) => {
        await page.clock.install();
        await connectTo(page);
        await pauseClock(page);
        // one burst of moves inside the 100 ms interval; the last one goes when it ends
        await page.evaluate(() => {
          const el = document.querySelector('[data-part=transparency-level] [role=slider]');
          const box = el.querySelector('.track').getBoundingClientRect();
          window.fireStep = (type, step) =>
            el.dispatchEvent(
              new PointerEvent(type, {
                bubbles: true,
                button: 0,
                pointerId: 1,
                clientX: box.left + ((step - 1) / 6) * box.width,
                clientY: box.top
              })
            );
          fireStep('pointerdown', 5);
          for (const step of [6, 7, 6, 7]) fireStep('pointermove', step);
        });
        const steps = async () => (await callsOf(page, 'anc_set_transparency_step')).map((c) => c.step);
        await page.clock.runFor(99);
        assertEqual(await steps(), [5], 'only the first inside the interval');
        await page.clock.runFor(1);
        assertEqual(await steps(), [5, 7], 'first at once, the newest when the interval ends');
        // the interval of the 7 ends with nothing waiting
        await page.clock.runFor(100);
        assertEqual(await steps(), [5, 7], 'nothing more without a move');
        // a release inside the interval drops the pending value and writes its own
        await page.evaluate(() => {
          fireStep('pointermove', 5);
          fireStep('pointermove', 4);
          fireStep('pointerup', 6);
        });
        await page.clock.runFor(100);
        assertEqual(await steps(), [5, 7, 5, 6], 'release after the throttled values');
        assertEqual(
          await text(page, '[data-field=step-db]'),
          EN.lab_anc_strength.replace('{1}', '+4 dB'),
          'shown gain of step 6'
        );
      });
    }
  },
  {
    name: 'lab: a chosen mode holds until the headset reports, then follows it; HQZ40 has no transparency',
    async run({ browser, url }) {
      await withPage(browser, url, scenarioFor(headset()), {}, async ({ page }) => {
        await page.clock.install();
        await connectTo(page);
        await pauseClock(page);
        const checked = () => page.$eval('[data-part=noise-control] [aria-checked=true]', (e) => e.dataset.mode);
        await page.click('[data-mode=off]');
        assertEqual(await callsOf(page, 'anc_set_mode'), [{ mode: 'off' }], 'mode sent');
        // the answer comes at once on the paused clock; the hold runs from it
        await page.clock.runFor(1499);
        assertEqual(await checked(), 'off', 'written mode held without a report');
        await page.clock.runFor(1);
        assertEqual(await checked(), 'transparency', 'headset value after the hold time');
        await page.clock.resume();
        await page.click('[data-mode=anc]');
        // the write is answered, so the report below ends the hold
        await settle(page);
        await emit(page, 'device://update', { type: 'anc', data: { ...headset().state.anc, active: 'off' } });
        await until(
          page,
          () => document.querySelector('[data-part=noise-control] [aria-checked=true]')?.dataset.mode === 'off',
          null,
          'follows the headset'
        );
      });
      const small = headset({ btName: 'HQZ40', model: 'HQZ40' });
      await withPage(browser, url, scenarioFor(small), {}, async ({ page }) => {
        await connectTo(page);
        assertEqual(
          await page.$$eval('[data-mode]', (els) => els.map((e) => e.dataset.mode)),
          ['anc', 'off'],
          'tiles of HQZ40'
        );
      });
    }
  },
  {
    name: 'lab: a factory reset returns to the search 700 ms after the headset accepted it',
    async run({ browser, url }) {
      await withPage(browser, url, scenarioFor(headset()), {}, async ({ page }) => {
        await page.clock.install();
        await connectTo(page);
        await page.click('[data-row=factory-reset]');
        await page.waitForSelector('[data-dialog=reset-factory]');
        await pauseClock(page);
        await page.click('[data-action=confirm-reset]');
        // the answer comes at once on the paused clock; the 700 ms run from it
        await page.clock.runFor(699);
        assertEqual(await page.locator('[data-screen=discovery]').count(), 0, 'not left before 700 ms');
        await page.clock.runFor(1);
        await page.waitForSelector('[data-screen=discovery]');
        assertEqual(await callsOf(page, 'device_factory_reset'), [null], 'reset sent');
        assertEqual(await page.locator('[data-dialog=disconnected]').count(), 0, 'no notice for the expected loss');
      });
      // a refused reset closes the dialog and stays
      await withPage(
        browser,
        url,
        {
          ...scenarioFor(headset()),
          failures: { device_reset_pairings: { code: 'feature_not_supported', detail: null } }
        },
        {},
        async ({ page }) => {
          await connectTo(page);
          await page.click('[data-row=reset-pairings]');
          await page.click('[data-action=confirm-reset]');
          await page.waitForSelector('[data-dialog=reset-pairings]', { state: 'detached' });
          await untilToasts(page, 1, 'refused reset toast');
          assertEqual(await page.locator('[data-page=lab]').count(), 1, 'stays on the lab');
        }
      );
    }
  },
  {
    name: 'auracast: the code dialog opens by itself and refuses a code over 16 bytes',
    async run({ browser, url }) {
      await withPage(browser, url, scenarioFor(headset()), {}, async ({ page }) => {
        await connectTo(page);
        await page.click('[data-row=auracast]');
        await page.waitForSelector('[data-page=auracast]');
        const status = {
          state: 'codeRequired',
          broadcastId: 0x1234,
          addressType: 0,
          address: [1, 2, 3, 4, 5, 6],
          name: '<b>Hall</b>'
        };
        await emit(page, 'device://update', { type: 'auracast', data: { ...headset().state.auracast, status } });
        await page.waitForSelector('[data-dialog=broadcast-code]');
        assertEqual(await text(page, '#code-title'), '<b>Hall</b>', 'radio name shown as text');
        await page.fill('[data-field=code]', 'ääääääääa');
        await page.click('[data-action=join-code]');
        assertEqual(await text(page, '[data-field=code-help]'), EN.auracast_code_invalid, 'refused');
        assertEqual(await callsOf(page, 'auracast_set_code'), [], 'nothing sent');
        await page.fill('[data-field=code]', 'secret');
        await page.click('[data-action=join-code]');
        assertEqual(await callsOf(page, 'auracast_set_code'), [{ code: 'secret' }], 'valid code sent');
      });
    }
  },
  {
    name: 'lab: the firmware row shows the installed version, an offer and the latest state',
    async run({ browser, url }) {
      const branch = (latest_version) => ({
        id: 'stable',
        name: 'Stable',
        description: '',
        description_fi: '',
        description_de: '',
        latest_version,
        firmware_path: 'x.bin'
      });
      await withPage(browser, url, scenarioFor(headset()), {}, async ({ page }) => {
        await connectTo(page);
        const line = () => text(page, '[data-field=firmware-line]');
        assertEqual(await line(), EN.lab_firmware_version_fmt.replace('{1}', '1.4.7'), 'before a check');
        assertEqual(await page.locator('[role=tab] .dot').count(), 0, 'no offer dot');
        await page.evaluate(
          (b) =>
            window.__TOVRA_FAKE__.answer('check_firmware', {
              branches: [b],
              update_available: true,
              current_version: '1.4.7'
            }),
          branch('2.0.0')
        );
        await page.click('[data-action=firmware-update]');
        await until(
          page,
          (t) => document.querySelector('[data-field=firmware-line]')?.textContent === t,
          EN['lab.fwAvailable'].replace('{current}', '1.4.7').replace('{version}', '2.0.0'),
          'offer line'
        );
        assertEqual(
          await page.getAttribute('[data-section=lab] .dot', 'aria-label'),
          EN['fwnotice.title'],
          'offer dot on the lab tab'
        );
        // Update now runs the update flow: one newer branch goes straight to the preparation;
        // once it is left, the new version's notice has its turn
        await page.waitForSelector('[data-dialog=fw-prep]');
        await page.click('.surface [data-action=cancel]');
        await page.waitForSelector('[data-dialog=fw-notice]');
        await page.click('[data-action=later]');
        await page.waitForSelector('[data-dialog=fw-notice]', { state: 'detached' });
        await page.evaluate(
          (b) =>
            window.__TOVRA_FAKE__.answer('check_firmware', {
              branches: [b],
              update_available: false,
              current_version: '1.4.7'
            }),
          branch('1.4.7')
        );
        await page.click('[data-action=firmware-update]');
        await until(
          page,
          (t) => document.querySelector('[data-field=firmware-line]')?.textContent === t,
          EN.lab_firmware_version_latest_fmt.replace('{1}', '1.4.7'),
          'latest line'
        );
        assertEqual(
          await page.locator('[data-action=firmware-update]').count(),
          0,
          'no update button when nothing is offered'
        );
      });
    }
  },
  {
    name: 'switch menu: shown with two connected headsets, polled every 15 s only while visible',
    async run({ browser, url }) {
      const list = [
        record('a1b2c3d4e5f6', 'Tovra HQZ70.3', true, true),
        record('665544332211', 'Tovra HQZ70.3', true, true)
      ];
      await withPage(browser, url, scenarioFor(headset(), { connected_headsets: list }), {}, async ({ page }) => {
        await page.clock.install();
        await connectTo(page);
        await page.waitForSelector('[data-action=switch-headset]');
        const polls = () => callsOf(page, 'connected_headsets').then((c) => c.length);
        const first = await polls();
        await page.clock.runFor(15000);
        assertEqual(await polls(), first + 1, 'one poll after 15 s');
        await page.evaluate(() =>
          Object.defineProperty(document, 'visibilityState', { value: 'hidden', configurable: true })
        );
        await page.clock.runFor(30000);
        assertEqual(await polls(), first + 1, 'no poll while hidden');
        await page.evaluate(() =>
          Object.defineProperty(document, 'visibilityState', { value: 'visible', configurable: true })
        );
        await page.clock.runFor(15000);
        assertEqual(await polls(), first + 2, 'polls again when visible');
        await page.click('[data-action=switch-headset]');
        await page.waitForSelector('[role=menu]');
        assertEqual(
          await page.$eval('[role=menuitem][aria-current=true]', (e) => e.dataset.headset),
          'a1b2c3d4e5f6',
          'in-use item'
        );
        assertEqual(
          await page.evaluate(() => document.activeElement?.dataset.headset),
          'a1b2c3d4e5f6',
          'focus on the in-use item'
        );
        assertEqual(await page.locator('[data-action=rename-headset]').count(), 1, 'same-name hint');
        await page.click('[data-headset="665544332211"]');
        await until(page, () => window.__TOVRA_FAKE__.callsOf('connect').length === 2, null, 'switch connects');
        assertEqual(
          (await callsOf(page, 'connect'))[1],
          { device_id: '665544332211', device_name: 'Tovra HQZ70.3' },
          'switch target'
        );
      });
    }
  },
  {
    name: 'equaliser: maker curves, band writes in 1/60 dB, and a failed preset save reverts the list',
    async run({ browser, url }) {
      const stored = [{ id: 'p1', name: 'Evening', gains: Array(10).fill(1), createdAt: 1, model: 'HQZ70.3' }];
      const scenario = { ...scenarioFor(headset()), failures: {} };
      scenario.answers.eq_presets_get = stored;
      await withPage(browser, url, scenario, {}, async ({ page }) => {
        await connectTo(page);
        await page.click('[data-section=eq]');
        await page.waitForSelector('[data-page=eq]');
        const shown = () =>
          page.$$eval('[data-band]', (els) => els.map((e) => Number(e.getAttribute('aria-valuenow'))));
        assertEqual(await shown(), [2.9, 2.4, 2.1, 2.0, 2.8, 3.4, 3.2, 3.2, 2.9, 2.8], 'set 2 curve');
        assertEqual(await text(page, '[data-field=eq-title]'), EN.eq_preset_2, 'title of set 2');
        await page.click('[data-set="6"]');
        assertEqual(await shown(), [-5.3, -0.8, 0.4, 2.0, 5.0, 5.8, 2.4, 4.9, 9.5, 1.0], 'set 6 curve');
        // custom EQ: keys on a band write quantised gains
        await page.click('[data-part=eq-graph-card] [aria-pressed]');
        assertEqual(await callsOf(page, 'eq_set_custom_enabled'), [{ enabled: true }], 'custom on');
        // The headset reports custom EQ, as it does after the switch: without a report the page
        // shows the written set only for its hold time (1.5 s) and then disables the bands again,
        // which on a loaded machine came before the keys below (a run saw too few band writes).
        await emit(page, 'device://update', { type: 'eq', data: { ...headset().state.eq, selected: 63 } });
        // The keys go to the band once the page has taken the report in: until then the bands are
        // disabled and keys on them do nothing.
        await until(
          page,
          () => document.querySelector('[data-band="3"]')?.tabIndex === 0,
          null,
          'bands enabled by custom EQ'
        );
        await page.focus('[data-band="3"]');
        await page.keyboard.press('ArrowUp');
        await page.keyboard.press('PageUp');
        // the second write of a band leaves when the band's send interval ends
        await until(page, () => window.__TOVRA_FAKE__.callsOf('eq_set_band_gain').length >= 2, null, 'two band writes');
        await settle(page);
        const gains = (await callsOf(page, 'eq_set_band_gain')).map((c) => c.gain_db);
        assertEqual(gains, [0.5, 1.5], 'band gains');
        assert(
          gains.every((g) => Number.isInteger(Math.round(g * 60 * 1e6) / 1e6)),
          'whole 1/60 dB'
        );
        // my presets: a failed rename puts the old name back and shows the error
        await page.waitForSelector('[data-preset=p1]');
        await page.evaluate(() =>
          window.__TOVRA_FAKE__.fail('eq_presets_set', { code: 'presets_save_failed', detail: 'disk full' })
        );
        await page.click('[data-action=preset-menu]');
        await page.click('[data-action=rename-preset]');
        await page.fill('[data-field=preset-name]', 'Night');
        const toastsBefore = (await toastsSeen(page)).length;
        await page.click('[data-action=save-preset]');
        const saveError = (await untilToasts(page, toastsBefore + 1, 'save error toast'))[toastsBefore];
        assert(saveError.includes(EN['err.presets_save_failed']), `save error toast: ${saveError}`);
        await until(
          page,
          () => document.querySelector('[data-preset=p1]')?.textContent.includes('Evening'),
          null,
          'old name back'
        );
        assertEqual((await callsOf(page, 'eq_presets_set'))[0].presets[0].name, 'Night', 'whole list sent');
        // deleting, once saving works again, removes the preset and its section
        await page.evaluate(() => window.__TOVRA_FAKE__.answer('eq_presets_set', null));
        await page.click('[data-action=preset-menu]');
        await page.click('[data-action=ask-delete-preset]');
        await page.click('[data-action=delete-preset]');
        await page.waitForSelector('[data-part=my-presets]', { state: 'detached' });
        assertEqual((await callsOf(page, 'eq_presets_set'))[1], { presets: [] }, 'list without the preset');
      });
    }
  },
  {
    name: 'screenshots of the search, lab, Auracast and equaliser screens',
    async run({ browser, url }) {
      mkdirSync(SHOTS, { recursive: true });
      const sources = [
        { broadcastId: 0x1a2b3c, advSid: 1, rssi: -55, addressType: 0, address: [1, 2, 3, 4, 5, 6], name: 'Lobby' },
        { broadcastId: 0x0000ff, advSid: 1, rssi: -80, addressType: 0, address: [1, 2, 3, 4, 5, 7], name: '' }
      ];
      const snap = headset({
        state: {
          auracast: {
            supported: true,
            scanning: true,
            status: {
              state: 'streaming',
              broadcastId: 0x1a2b3c,
              addressType: 0,
              address: [1, 2, 3, 4, 5, 6],
              name: 'Lobby'
            },
            info: null,
            sources,
            error: null
          }
        }
      });
      for (const theme of ['light', 'dark']) {
        const storage = { ...ACCEPTED, 'tovra.appearance': theme };
        await withPage(
          browser,
          url,
          {
            storage,
            answers: {
              discover: DEVICES,
              connect: snap,
              connected_headsets: [],
              eq_presets_get: [{ id: 'p', name: 'Evening', gains: Array(10).fill(1), createdAt: 1, model: 'HQZ70.3' }]
            }
          },
          {},
          async ({ page }) => {
            const shot = async (name) => {
              await still(page);
              await page.screenshot({ path: join(SHOTS, `${name}-${theme}.png`) });
            };
            await page.waitForSelector('[data-device="001122334455"]');
            await shot('search');
            await connectTo(page);
            await shot('lab');
            await page.click('[data-row=auracast]');
            await page.waitForSelector('[data-page=auracast]');
            await shot('auracast');
            await page.click('[data-section=eq]');
            await page.waitForSelector('[data-set="2"]');
            await shot('eq');
          }
        );
      }
    }
  }
];
