// The dongle in Chromium with the fake core: the search screen's dongle card, pairing through
// the dongle, the route in the list, the headset that is only on the dongle, a headset opened
// through the dongle, the dongle section with its dialogs, and the dongle firmware update.
import { mkdirSync, readFileSync } from 'node:fs';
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
import { dongleLive } from './fixtures.mjs';

const EN = texts('en');

const AXE = readFileSync(new URL('../../node_modules/axe-core/axe.min.js', import.meta.url), 'utf8');
// The light theme's muted text is a fixed choice of about 4.3:1, counted by the contrast suite.
const MUTED_LIGHT = 'rgba(21, 35, 62, 0.62)';

/** Colour-contrast failures of what shows, judged against the solid colours under the gradients. */
async function contrastFailures(page) {
  if (!(await page.evaluate(() => 'axe' in window))) await page.evaluate(`${AXE}\n;0`);
  const failed = await page.evaluate(async () => {
    const style = document.createElement('style');
    style.textContent = '*, *::before, *::after { background-image: none !important; }';
    document.head.append(style);
    try {
      const result = await window.axe.run(document, { runOnly: ['color-contrast'] });
      const passed = result.passes.reduce((sum, v) => sum + v.nodes.length, 0);
      const failures = result.violations.flatMap((v) =>
        v.nodes.map((n) => ({
          where: `${n.target.join(' ')}: ${n.any[0]?.message}`,
          color: getComputedStyle(document.querySelector(n.target[0])).color
        }))
      );
      return { passed, failures };
    } finally {
      style.remove();
    }
  });
  assert(failed.passed > 0, 'axe judged no text');
  return failed.failures.filter((f) => f.color !== MUTED_LIGHT).map((f) => f.where);
}

const ACCEPTED = { 'tovra.locale': 'en', 'tovra.eula_accepted': '1' };
const SHOTS = process.env.TOVRA_UI_SCREENSHOTS || new URL('../../test-results/screenshots', import.meta.url).pathname;
const ID = 'AA:BB:CC:00:11:22';
const ROUTE = `dongle:${ID}`;

const live = (overrides = {}) => dongleLive(ID, overrides);
const summary = (l = live(), control = true) => ({
  deviceId: ID,
  product: 'Mosker Dongle',
  firmware: { kind: 'version', major: 3, minor: 1 },
  control,
  tunnel: true,
  live: l
});
const peer = (overrides = {}) => ({
  connected: true,
  name: 'Tovra HQZ70.3',
  address: 'A1:B2:C3:D4:E5:F6',
  activeTransport: 'classic',
  tovra: true,
  ...overrides
});
const record = (id, name, paired, connected, dongle = false) => ({ id, name, paired, connected, dongle });

function snapshotOf(deviceId) {
  return {
    sessionId: 1,
    deviceId,
    btName: 'Tovra HQZ70.3',
    model: 'HQZ70.3',
    firmwareGate: null,
    livePolling: false,
    state: {
      info: {
        features: { features: [5, 7, 8, 31].map((f) => ({ id: f, version: f === 31 ? 3 : 1 })) },
        firmwareVersion: '1.4.7'
      },
      battery: { supported: [], levels: [], percent: 72 },
      anc: { enabled: true, active: 'anc', leakthroughConfig: null, leakthroughStep: null },
      eq: null,
      multipoint: true,
      streaming: null,
      promptVolume: null,
      name: { maxPrefixBytes: 12, model: 'HQZ70.3', prefix: 'Tovra' },
      auracast: { supported: true, scanning: false, status: null, info: null, sources: [], error: null }
    }
  };
}

async function withPage(browser, url, scenario, body) {
  const opened = await openPage(browser, url, { storage: ACCEPTED, ...scenario });
  try {
    await body(opened);
    assertEqual(opened.problems, [], 'console errors or policy violations');
  } finally {
    await opened.context.close();
  }
}

const text = (page, sel) => page.textContent(sel).then((s) => s.trim().replace(/\s+/g, ' '));
const openDongle = async (page) => {
  await page.click('[data-device=dongle] [data-action=open-dongle]');
  await page.waitForSelector('[data-page=dongle]');
};
// An attached dongle with newer firmware on offer, the page in `locale`.
const updatable = (locale) => ({
  storage: { ...ACCEPTED, 'tovra.locale': locale },
  answers: {
    discover: [],
    list_dongles: [summary()],
    dongle_check_firmware: { current: '3.1', latest: '3.2', decision: 'update', source: 'bundled' }
  }
});
const startDongleUpdate = async (page) => {
  await openDongle(page);
  await page.click('[data-action=firmware-update]');
  await page.click('[data-page=dongle-update][data-stage=checked] [data-action=start-update]');
  await page.waitForSelector('[data-page=dongle-update][data-stage=running]');
};
const deviceIds = (page) => page.$$eval('[data-device]', (els) => els.map((e) => e.dataset.device));

export default [
  {
    name: 'dongle: a core without the dongle service shows no dongle card and no toast',
    async run({ browser, url }) {
      const scenario = {
        answers: { discover: [record('a1b2c3d4e5f6', 'Tovra HQZ70.3', true, false)] },
        failures: { list_dongles: { code: 'not_available', detail: null } }
      };
      await withPage(browser, url, scenario, async ({ page }) => {
        await page.waitForSelector('[data-device="a1b2c3d4e5f6"]');
        await until(page, () => window.__TOVRA_FAKE__.callsOf('list_dongles').length === 1, null, 'list asked for');
        await settle(page);
        assertEqual(await page.locator('[data-device=dongle]').count(), 0, 'no dongle card');
        assertEqual(await toastsSeen(page), [], 'no toast');
        assertEqual(await text(page, '[data-field=count]'), EN['discovery.countOne'], 'count without a dongle');
      });
    }
  },
  {
    name: 'dongle: pairing from the search screen, then the route joins the list in place of the Bluetooth record',
    async run({ browser, url }) {
      const devices = [
        record('a1b2c3d4e5f6', 'Tovra HQZ70.3', true, false),
        record('665544332211', 'Desk HQZ40', true, true)
      ];
      await withPage(browser, url, { answers: { discover: devices, list_dongles: [summary()] } }, async ({ page }) => {
        await page.waitForSelector('[data-device=dongle] [data-action=pair-dongle]');
        assertEqual(await text(page, '[data-device=dongle] .line'), EN['dongle.discoveryNoHeadset'], 'dongle status');
        assertEqual(
          await page.$$eval('.checks li', (els) => els.map((e) => e.lastChild.textContent)),
          [1, 2, 3].map((n) => EN[`discovery.dongleCheck${n}`]),
          'dongle checklist'
        );
        assertEqual(
          await text(page, '[data-field=count]'),
          EN['discovery.countMany'].replace('{n}', '3'),
          'the dongle counts'
        );
        assertEqual(
          await page.getAttribute('[data-device=dongle] [data-action=open-dongle]', 'aria-label'),
          EN['dongle.openSettings'],
          'settings button label'
        );
        await page.click('[data-action=pair-dongle]');
        await page.click('[data-action=start-pairing]');
        assertEqual(await callsOf(page, 'dongle_start_pairing'), [{ device_id: ID }], 'pairing asked');
        await emit(page, 'dongle://live', live({ pairing: true }));
        await until(page, () => document.querySelector('[data-field=pair-state]') !== null, null, 'searching line');
        assertEqual(await text(page, '[data-field=pair-state]'), EN['dongle.pairSearching'], 'searching text');
        assert(await page.isDisabled('[data-action=start-pairing]'), 'start disabled while pairing');
        // found: the headset is on the dongle with a route through the tunnel
        await emit(page, 'dongle://live', live({ peer: peer(), headsetRoute: ROUTE, canPair: false }));
        await until(
          page,
          () =>
            document.querySelector('[data-dialog=dongle-pair]')?.closest('.surface')?.querySelector('[data-action=ok]'),
          null,
          'found'
        );
        assertEqual(
          await text(page, '[data-field=pair-state]'),
          EN['dongle.pairFound'].replace('{name}', 'Tovra HQZ70.3'),
          'found text'
        );
        // the route replaces the only-paired Bluetooth record of the same headset
        assertEqual(
          await deviceIds(page),
          ['dongle', '665544332211', ROUTE],
          'route merged, connected records by name'
        );
        assertEqual(
          await text(page, `[data-device="${ROUTE}"] .line`),
          `${EN['discovery.statusConnected']} · ${EN['discovery.viaDongle']}`,
          'route status'
        );
        assertEqual(
          await text(page, '[data-device=dongle] .line'),
          EN['dongle.discoveryHeadset'].replace('{name}', 'Tovra HQZ70.3'),
          'dongle status with headset'
        );
        const searches = (await callsOf(page, 'discover')).length;
        await page.click('[data-action=ok]');
        await until(
          page,
          (n) => window.__TOVRA_FAKE__.callsOf('discover').length === n + 1,
          searches,
          'closing searches again'
        );
        // the same headset also connected over Bluetooth: no dongle record
        await page.waitForSelector('[data-device="a1b2c3d4e5f6"]');
        await emit(
          page,
          'dongle://live',
          live({ peer: peer({ address: '66:55:44:33:22:11' }), headsetRoute: ROUTE, canPair: false })
        );
        assertEqual(await deviceIds(page), ['dongle', '665544332211', 'a1b2c3d4e5f6'], 'no dongle record');
      });
    }
  },
  {
    name: 'dongle: the headset only on the dongle explains the Classic link, blocked or not',
    async run({ browser, url }) {
      const onLe = live({ canPair: false, peer: peer({ activeTransport: 'le' }) });
      await withPage(
        browser,
        url,
        { answers: { discover: [], list_dongles: [summary(onLe)], dongle_set_mode: 'applied' } },
        async ({ page }) => {
          await page.waitForSelector('[data-device=dongle-headset]');
          assertEqual(
            await text(page, '[data-device=dongle-headset] .line'),
            `${EN['discovery.viaDongle']} · ${EN['dongle.link.le']}`,
            'LE line'
          );
          assertEqual(
            await text(page, '[data-device=dongle] [data-action=open-dongle]'),
            EN['dongle.open'],
            'one Open button'
          );
          await page.click('[data-device=dongle-headset] [data-action=connect]');
          await page.waitForSelector('[data-dialog=le-link]');
          await page.click('[data-action=link-info]');
          await page.waitForSelector('[data-dialog=link-info]');
          await page.keyboard.press('Escape');
          await page.waitForSelector('[data-dialog=link-info]', { state: 'detached' });
          assertEqual(await page.locator('[data-dialog=le-link]').count(), 1, 'Escape closed only the link info');
          await page.click('[data-action=switch-classic]');
          await page.waitForSelector('[data-dialog=le-link]', { state: 'detached' });
          assertEqual(
            await callsOf(page, 'dongle_set_mode'),
            [{ device_id: ID, mode: 'hq', transport: 'classic' }],
            'switch to Classic'
          );
          // during a call the dongle cannot reach the headset's controls: blocked, no button
          await emit(page, 'dongle://live', {
            ...onLe,
            controlTarget: {
              route: 'le',
              available: false,
              reason: 'dongle_target_call',
              upgrade: false,
              address: null
            }
          });
          await until(
            page,
            (t) => document.querySelector('[data-device=dongle-headset] .line')?.textContent.includes(t),
            EN['dongle.targetBlocked.call'],
            'blocked text'
          );
          assertEqual(
            await page.locator('[data-device=dongle-headset] [data-action=connect]').count(),
            0,
            'no connect while blocked'
          );
          await emit(page, 'dongle://detached', { deviceId: ID });
          await page.waitForSelector('[data-device=dongle-headset]', { state: 'detached' });
          await page.waitForSelector('[data-part=empty]');
        }
      );
    }
  },
  {
    name: 'dongle: a headset opened through the dongle shows the link codec and is in use in the switch menu',
    async run({ browser, url }) {
      const withRoute = live({
        canPair: false,
        peer: peer(),
        headsetRoute: ROUTE,
        codec: 'aptx_adaptive',
        adaptiveMode: 'hq'
      });
      const list = [
        record(ROUTE, 'Tovra HQZ70.3', true, true, true),
        record('a1b2c3d4e5f6', 'Tovra HQZ70.3', true, true),
        record('665544332211', 'Desk HQZ40', true, true)
      ];
      const scenario = {
        answers: {
          discover: [list[0]],
          list_dongles: [summary(withRoute)],
          connect: snapshotOf(ROUTE),
          connected_headsets: list
        }
      };
      await withPage(browser, url, scenario, async ({ page }) => {
        await page.click(`[data-device="${ROUTE}"] [data-action=connect]`);
        await page.waitForSelector('[data-page=lab]');
        assertEqual(
          await callsOf(page, 'connect'),
          [{ device_id: ROUTE, device_name: 'Tovra HQZ70.3' }],
          'connect through the dongle'
        );
        assertEqual(
          await text(page, '[data-action=codec]'),
          `${EN['device.codec']} aptX Adaptive · ${EN['device.viaDongle']}`,
          'codec chip'
        );
        await page.click('[data-row=about]');
        assertEqual(await text(page, '[data-row=about_codec] dd'), 'aptX Adaptive', 'about codec');
        await page.click('[data-dialog=about] ~ .dlg-actions [data-action=close]');
        const polls = (await callsOf(page, 'connected_headsets')).length;
        await page.click('[data-action=switch-headset]');
        await page.waitForSelector('[role=menu]');
        assertEqual(
          await page.$$eval('[role=menuitem][aria-current=true]', (els) => els.map((e) => e.dataset.headset)),
          [ROUTE, 'a1b2c3d4e5f6'],
          'in use directly and through the peer'
        );
        await page.keyboard.press('Escape');
        // the headset leaving the dongle refreshes the list (counted once the refreshes of opening
        // and closing the menu have all arrived)
        const settled = async () => {
          await settle(page);
          return (await callsOf(page, 'connected_headsets')).length;
        };
        const before = await settled();
        assert(before > polls, 'opening refreshed');
        await emit(page, 'dongle://live', { ...withRoute, peer: peer({ connected: false }) });
        await until(
          page,
          (n) => window.__TOVRA_FAKE__.callsOf('connected_headsets').length > n,
          before,
          'refresh on a dongle change'
        );
      });
    }
  },
  {
    name: 'screenshots of the dongle on the search screen and its dialogs',
    async run({ browser, url }) {
      mkdirSync(SHOTS, { recursive: true });
      const devices = [
        record('a1b2c3d4e5f6', 'Tovra HQZ70.3', true, false),
        record('665544332211', 'Desk HQZ40', false, false)
      ];
      const onLe = live({
        canPair: false,
        call: true,
        canSetModeDuringCall: true,
        peer: peer({ activeTransport: 'le' })
      });
      for (const theme of ['light', 'dark']) {
        const storage = { ...ACCEPTED, 'tovra.appearance': theme };
        await withPage(
          browser,
          url,
          { storage, answers: { discover: devices, list_dongles: [summary(onLe)] } },
          async ({ page }) => {
            const shot = async (name) => {
              await still(page);
              await page.screenshot({ path: join(SHOTS, `${name}-${theme}.png`) });
            };
            await page.waitForSelector('[data-device="665544332211"]');
            await page.waitForSelector('[data-device=dongle-headset]');
            await shot('search-dongle');
            await page.click('[data-device=dongle-headset] [data-action=connect]');
            await page.waitForSelector('[data-dialog=le-link]');
            await shot('dongle-le-link');
            await page.click('[data-action=link-info]');
            await page.waitForSelector('[data-dialog=link-info]');
            await shot('dongle-link-info');
            await page.keyboard.press('Escape');
            await page.keyboard.press('Escape');
            await emit(page, 'dongle://live', live());
            await page.click('[data-action=pair-dongle]');
            await page.click('[data-action=start-pairing]');
            await emit(page, 'dongle://live', live({ pairing: true }));
            await page.waitForSelector('[data-field=pair-state]');
            await shot('dongle-pair');
          }
        );
      }
    }
  },
  {
    name: 'dongle section: figures, mode tiles, the broadcast dialog, the lock and the live tile',
    async run({ browser, url }) {
      const l = live({
        codec: 'aptx_adaptive',
        adaptiveMode: 'hq',
        radioRateHz: 48000,
        activeTransport: 'classic',
        canPair: false,
        peer: peer()
      });
      const scenario = { answers: { discover: [], list_dongles: [summary(l)], dongle_set_mode: 'applied' } };
      await withPage(browser, url, scenario, async ({ page }) => {
        await openDongle(page);
        assertEqual(
          [await text(page, '[data-field=mode]'), await text(page, '[data-field=codec]')],
          [
            `${EN['dongle.statMode']} ${EN['dongle.mode.hq']} ${EN['dongle.intent.hq']}`,
            `${EN['device.codec']} aptX Adaptive ${EN['dongle.profile.hq']} 48 kHz · ${EN['dongle.link.classic']}`
          ],
          'mode and codec figures'
        );
        assertEqual(await text(page, '[data-field=firmware]'), `${EN['device.fw']} 3.1`, 'firmware figure');
        assertEqual(await text(page, '[data-field=mode-note]'), EN['dongle.modeHelp.hq'], 'mode help');
        // the current mode sends nothing; another one is asked for with the policy kept
        await page.click('[data-mode=hq]');
        await page.click('[data-mode=gaming]');
        await until(page, () => window.__TOVRA_FAKE__.callsOf('dongle_set_mode').length > 0, null, 'mode sent');
        assertEqual(
          await callsOf(page, 'dongle_set_mode'),
          [{ device_id: ID, mode: 'gaming', transport: null }],
          'only the new mode is sent'
        );
        // a change under way shows, then the tile follows the live record
        await emit(page, 'dongle://live', { ...l, requestedMode: 'gaming', transitioning: true });
        await until(
          page,
          () => document.querySelector('[data-mode=gaming]').classList.contains('pending'),
          null,
          'pending tile'
        );
        assertEqual(await text(page, '[data-field=changing]'), EN['dongle.changing'], 'changing');
        assert(await page.isDisabled('[data-mode=hq]'), 'tiles disabled while changing');
        await emit(page, 'dongle://live', { ...l, mode: 'gaming' });
        await until(
          page,
          () => document.querySelector('[data-mode=gaming]').getAttribute('aria-checked') === 'true',
          null,
          'games checked'
        );
        // Auracast under the Classic policy asks first and sends nothing
        await emit(page, 'dongle://live', { ...l, transportPolicy: 'classic' });
        await until(
          page,
          () => document.querySelector('[data-policy=classic]').getAttribute('aria-checked') === 'true',
          null,
          'classic policy'
        );
        await page.click('[data-mode=broadcast]');
        await page.waitForSelector('[data-dialog=broadcast]');
        assertEqual(await text(page, '#broadcast-title'), EN['dongle.broadcastDialog.title'], 'broadcast title');
        assertEqual((await callsOf(page, 'dongle_set_mode')).length, 1, 'nothing sent for the dialog');
        await page.click('[data-action=switch-le]');
        await page.waitForSelector('[data-dialog=broadcast]', { state: 'detached' });
        await until(page, () => window.__TOVRA_FAKE__.callsOf('dongle_set_mode').length === 2, null, 'switch sent');
        assertEqual(
          (await callsOf(page, 'dongle_set_mode'))[1],
          { device_id: ID, mode: 'broadcast', transport: 'le' },
          'Auracast over LE Audio'
        );
        // saved for later shows its toast; the switch's own answer is given first, or on a slow
        // machine it could take the stored answer, and its toast would be the twin the next one
        // merges into
        await settle(page);
        await page.evaluate(() => window.__TOVRA_FAKE__.answer('dongle_set_mode', 'stored_not_active'));
        const toastsBefore = (await toastsSeen(page)).length;
        await page.click('[data-policy=le]');
        assertEqual(
          (await untilToasts(page, toastsBefore + 1, 'stored toast')).slice(toastsBefore),
          [`info: ${EN['dongle.storedNotActive']}`],
          'stored toast'
        );
        // a call on a dongle that may switch: the Auracast tile only; one that may not: all
        // The tiles settle once the previous request's answer is through: wait for the states.
        const states = (want, message) =>
          until(
            page,
            (w) =>
              JSON.stringify([...document.querySelectorAll('[data-mode], [data-policy]')].map((e) => e.disabled)) === w,
            JSON.stringify(want),
            message
          );
        await emit(page, 'dongle://live', { ...l, call: true, canSetModeDuringCall: true });
        await until(
          page,
          (t) => document.querySelector('[data-field=mode-note]')?.textContent.trim() === t,
          EN['dongle.callWarn'],
          'call warning'
        );
        await states([false, false, true, false, false, false], 'warn disables Auracast');
        await emit(page, 'dongle://live', { ...l, call: true });
        await until(
          page,
          (t) => document.querySelector('[data-field=mode-note]')?.textContent.trim() === t,
          EN['dongle.callLock'],
          'call lock'
        );
        await states([true, true, true, true, true, true], 'lock disables the card');
        // a headset's name is text, never markup
        const name = '<b data-injected>Desk</b>';
        await emit(page, 'dongle://live', { ...l, peer: peer({ name, activeTransport: 'none' }) });
        await until(
          page,
          (n) => document.querySelector('[data-field=headset-line]')?.textContent.trim() === n,
          name,
          'name as text'
        );
        assertEqual(await page.locator('[data-injected]').count(), 0, 'no element from the name');
        // unplugged without a headset: the tab goes and the search screen shows
        await emit(page, 'dongle://detached', { deviceId: ID });
        await page.waitForSelector('[data-section=dongle]', { state: 'detached' });
        await page.waitForSelector('[data-part=empty]');
      });
    }
  },
  {
    name: 'dongle section: headset line and its settings, the mute switch, help, about and the info dialogs',
    async run({ browser, url }) {
      const l = live({
        canPair: false,
        peer: peer(),
        headsetRoute: ROUTE,
        localMicMute: false,
        codecs: ['sbc', 'msbc', 'aptx_adaptive', 'le_aptx_adaptive', 'cvsd', 'lc3']
      });
      const scenario = {
        answers: {
          discover: [],
          list_dongles: [summary(l)],
          connect: snapshotOf(ROUTE),
          dongle_set_local_mic_mute: true
        }
      };
      await withPage(browser, url, scenario, async ({ page }) => {
        await openDongle(page);
        assertEqual(
          await text(page, '[data-field=headset-line]'),
          `Tovra HQZ70.3 · ${EN['dongle.link.classic']}`,
          'headset line'
        );
        assertEqual(await page.locator('[data-field=why-line]').count(), 0, 'no why line with a route');
        assert(await page.isDisabled('[data-row=pair]'), 'pairing needs canPair');
        // the mute switch sends the opposite and shows the answer
        await page.click('[data-row=mic-mute] .toggle');
        await until(
          page,
          () => document.querySelector('[data-row=mic-mute] .toggle').getAttribute('aria-pressed') === 'true',
          null,
          'mute on'
        );
        assertEqual(await callsOf(page, 'dongle_set_local_mic_mute'), [{ device_id: ID, enabled: true }], 'mute');
        await page.click('[data-action=mic-mute-info]');
        await page.waitForSelector('[data-dialog=mic-mute]');
        assertEqual(
          await page.$$eval('[data-point]', (els) => els.map((e) => e.textContent.trim())),
          ['computer', 'button', 'unmute'].map((k) => EN[`dongle.micMuteInfo.${k}`]),
          'mic-mute points'
        );
        await page.click('[data-dialog=mic-mute] ~ .dlg-actions [data-action=ok]');
        await page.click('[data-row=help]');
        await page.waitForSelector('[data-dialog=dongle-help]');
        assertEqual(
          await page.$$eval('.presses li', (els) =>
            els.map((e) => [...e.children].map((c) => c.textContent.trim()).join(' '))
          ),
          [`1× ${EN['dongle.helpPress']}`, `3× ${EN['dongle.helpTriple']}`, `8 s ${EN['dongle.helpLong']}`],
          'help rows'
        );
        await page.keyboard.press('Escape');
        await page.click('[data-row=about]');
        await page.waitForSelector('[data-dialog=dongle-about]');
        assertEqual(
          await page.$$eval('[data-dialog=dongle-about] ~ dl dd', (els) => els.map((e) => e.textContent.trim())),
          ['3.1', '7', EN['dongle.channel.production'], ID, 'SBC, aptX Adaptive, LC3', 'Mosker Dongle'],
          'about values'
        );
        await page.click('[data-dialog=dongle-about] ~ .dlg-actions [data-action=close]');
        await page.click('[data-action=link-info]');
        await page.waitForSelector('[data-dialog=link-info]');
        assertEqual(
          await text(page, '[data-column=le] [data-row=settings]'),
          EN['dongle.linkInfo.le.settings'],
          'LE settings row without a control target'
        );
        await page.keyboard.press('Escape');
        // Settings on the headset line connects through the dongle and opens the lab
        await page.click('[data-action=open-headset]');
        await page.waitForSelector('[data-page=lab]');
        assertEqual(
          await callsOf(page, 'connect'),
          [{ device_id: ROUTE, device_name: 'Tovra HQZ70.3' }],
          'connect through the dongle'
        );
        await page.click('[data-section=dongle]');
        await page.waitForSelector('[data-page=dongle]');
        assertEqual(
          await text(page, '[data-field=headset-line]'),
          `Tovra HQZ70.3 · ${EN['dongle.headsetOpen']}`,
          'open here'
        );
        await page.click('[data-action=open-headset]');
        await page.waitForSelector('[data-page=lab]');
        assertEqual((await callsOf(page, 'connect')).length, 1, 'an open session is not connected again');
        // unplugged with a headset: the dongle tab goes, the lab stays
        await page.click('[data-section=dongle]');
        await page.waitForSelector('[data-page=dongle]');
        await emit(page, 'dongle://detached', { deviceId: ID });
        await page.waitForSelector('[data-page=lab]');
        assertEqual(await page.locator('[data-section=dongle]').count(), 0, 'no dongle tab');
      });
    }
  },
  {
    name: 'dongle update: the session through the dongle ends first, progress, Cancel by phase, back and close',
    async run({ browser, url }) {
      const l = live({ canPair: false, peer: peer(), headsetRoute: ROUTE });
      const scenario = {
        answers: {
          discover: [],
          list_dongles: [summary(l)],
          connect: snapshotOf(ROUTE),
          dongle_check_firmware: { current: '3.1', latest: '3.2', decision: 'update', source: 'bundled' }
        }
      };
      await withPage(browser, url, scenario, async ({ page }) => {
        await openDongle(page);
        await page.click('[data-action=open-headset]');
        await page.waitForSelector('[data-page=lab]');
        await page.click('[data-section=dongle]');
        await page.click('[data-action=firmware-update]');
        await page.waitForSelector('[data-page=dongle-update][data-stage=checked]');
        assertEqual(await callsOf(page, 'dongle_check_firmware'), [{ device_id: ID }], 'checked');
        assertEqual(
          [await text(page, '[data-field=update-text]'), await text(page, '[data-field=update-body]')],
          [EN['dongle.updateAvailable'].replace('{v}', '3.2'), EN['dongle.updateBody']],
          'offer'
        );
        await page.click('[data-action=start-update]');
        await until(
          page,
          () => window.__TOVRA_FAKE__.callsOf('dongle_start_upgrade').length === 1,
          null,
          'update started'
        );
        // after the check: the session's disconnect, then the start
        const order = await page.evaluate(() => {
          const cmds = window.__TOVRA_FAKE__.calls.map((c) => c.cmd);
          return cmds
            .slice(cmds.indexOf('dongle_check_firmware'))
            .filter((c) => c === 'disconnect' || c === 'dongle_start_upgrade');
        });
        assertEqual(order, ['disconnect', 'dongle_start_upgrade'], 'the session ends before the update');
        await page.waitForSelector('[data-page=dongle-update][data-stage=running]');
        assertEqual(await page.locator('[data-section=lab]').count(), 0, 'the headset tabs went');
        await emit(page, 'dongle_upgrade://phase', { phase: 'transferring' });
        await emit(page, 'dongle_upgrade://progress', { sent: 420, total: 1000 });
        await until(
          page,
          () => document.querySelector('[data-field=update-title]')?.textContent.trim() === '42 %',
          null,
          '42 %'
        );
        assertEqual(await text(page, '[data-field=update-keep]'), EN['dongle.updateKeep'], 'keep note');
        assert(!(await page.isDisabled('[data-action=cancel-update]')), 'cancel while transferring');
        // back is ignored while the update runs
        await page.click('[data-action=back]');
        await settle(page);
        assertEqual(await page.locator('[data-page=dongle-update]').count(), 1, 'still on the update page');
        // closing the window during a dongle update stops the dongle update
        await emit(page, 'upgrade://close-blocked');
        await page.waitForSelector('[data-dialog=close-blocked]');
        assertEqual(
          await text(page, '[data-dialog=close-blocked] ~ .dlg-text'),
          EN['close.bodyDongle'],
          'names the dongle'
        );
        await page.click('[data-action=cancel-upgrade]');
        await until(
          page,
          () => window.__TOVRA_FAKE__.callsOf('dongle_abort_upgrade').length === 1,
          null,
          'dongle abort asked'
        );
        assertEqual(await callsOf(page, 'abort'), [], 'the headset update is not asked');
        for (const phase of ['validating', 'rebooting', 'committing']) {
          await emit(page, 'dongle_upgrade://phase', { phase });
          await until(
            page,
            (t) => document.querySelector('[data-field=update-text]')?.textContent.trim() === t,
            EN[`dongle.phase.${phase}`],
            phase
          );
          assert(await page.isDisabled('[data-action=cancel-update]'), `no cancel while ${phase}`);
        }
        await emit(page, 'dongle_upgrade://state', { state: 'completed', reason: null });
        await page.waitForSelector('[data-page=dongle-update][data-stage=done]');
        assertEqual(
          [await text(page, '[data-field=update-title]'), await text(page, '[data-field=update-text]')],
          [EN['device.completeTitle'], EN['dongle.updateDone'].replace('{v}', '3.2')],
          'done'
        );
        await page.click('[data-action=update-back]');
        await page.waitForSelector('[data-page=dongle]');
      });
    }
  },
  {
    name: 'close-blocked dialog: an update that ends under it leaves its text and its Cancel with the device it was opened for',
    async run({ browser, url }) {
      const dongleEnds = (state, stage) => async (page) => {
        await emit(page, 'dongle_upgrade://state', { state, reason: state === 'failed' ? 'link_disconnected' : null });
        await page.waitForSelector(`[data-page=dongle-update][data-stage=${stage}]`);
      };
      // A headset update as its events tell it, with the dongle attached and idle.
      const headsetUpdate = async (page) => {
        await page.waitForSelector('[data-device=dongle]');
        await emit(page, 'upgrade://progress', { bytes_sent: 30, total: 100, percent: 30 });
      };
      const headsetEnds = (page) => emit(page, 'upgrade://error', { reason: 'link_lost', detail: null });
      const cases = [
        // locale, starts the update, ends it, the text, the abort asked
        ['fi', startDongleUpdate, dongleEnds('failed', 'failed'), 'close.bodyDongle', 'dongle_abort_upgrade'],
        ['de', startDongleUpdate, dongleEnds('completed', 'done'), 'close.bodyDongle', 'dongle_abort_upgrade'],
        ['en', headsetUpdate, headsetEnds, 'close.body', 'abort']
      ];
      for (const [locale, start, end, key, asked] of cases) {
        await withPage(browser, url, updatable(locale), async ({ page }) => {
          const body = () => text(page, '[data-dialog=close-blocked] ~ .dlg-text');
          await start(page);
          await emit(page, 'upgrade://close-blocked');
          await page.waitForSelector('[data-dialog=close-blocked]');
          assertEqual(await body(), texts(locale)[key], `${locale} ${key}: when opened`);
          await end(page);
          await settle(page);
          assertEqual(await body(), texts(locale)[key], `${locale} ${key}: after the update ended`);
          await page.click('[data-action=cancel-upgrade]');
          await until(page, (c) => window.__TOVRA_FAKE__.callsOf(c).length === 1, asked, `${locale}: ${asked}`);
          const other = asked === 'abort' ? 'dongle_abort_upgrade' : 'abort';
          assertEqual(await callsOf(page, other), [], `${locale}: ${other} not asked`);
          // Closed and asked again with nothing updating: the headphones' text.
          await page.waitForSelector('[data-dialog=close-blocked]', { state: 'detached' });
          await emit(page, 'upgrade://close-blocked');
          await page.waitForSelector('[data-dialog=close-blocked]');
          assertEqual(await body(), texts(locale)['close.body'], `${locale}: a fresh event decides anew`);
        });
      }
    }
  },
  {
    name: 'dongle update: an update that fails with its dongle gone is told by a toast, either order, in three languages',
    async run({ browser, url }) {
      const cases = [
        // locale, the detach comes before the state event, reason, text key
        ['en', true, 'link_disconnected', 'dongle.updateFailedBody'],
        ['fi', false, 'link_disconnected', 'dongle.updateFailedBody'],
        ['de', true, 'user_aborted', 'dongle.updateCancelled']
      ];
      for (const [locale, detachFirst, reason, key] of cases) {
        await withPage(browser, url, updatable(locale), async ({ page }) => {
          await startDongleUpdate(page);
          await emit(page, 'dongle_upgrade://phase', { phase: 'transferring' });
          await emit(page, 'dongle_upgrade://progress', { sent: 300, total: 1000 });
          await page.waitForSelector('[data-field=update-title]:text("30 %")');
          const steps = [
            () => emit(page, 'dongle://detached', { deviceId: ID }),
            () => emit(page, 'dongle_upgrade://state', { state: 'failed', reason })
          ];
          if (!detachFirst) steps.reverse();
          for (const step of steps) await step();
          await page.waitForSelector('[data-screen=discovery]');
          const shown = await untilToasts(page, 1, 'failure toast');
          assertEqual(shown, [`error: ${texts(locale)[key]}`], `${locale} ${reason}`);
          // plugged back: nothing more is told
          await emit(page, 'dongle://attached', summary());
          await page.waitForSelector('[data-device=dongle]');
          await settle(page);
          assertEqual((await toastsSeen(page)).length, 1, `${locale}: one toast`);
        });
      }
    }
  },
  {
    name: 'dongle update: a dongle without control shows the notice card, whose action opens the update and checks',
    async run({ browser, url }) {
      const scenario = {
        answers: {
          discover: [],
          list_dongles: [summary(null, false)],
          dongle_check_firmware: { current: '1.0', latest: null, decision: 'not_updatable', source: 'bundled' }
        }
      };
      await withPage(browser, url, scenario, async ({ page }) => {
        await openDongle(page);
        assertEqual(
          await text(page, '[data-part=dongle-notice]'),
          `${EN['dongle.oldTitle']} ${EN['dongle.oldBody']} ${EN['dongle.oldAction']}`,
          'notice card'
        );
        assertEqual(
          await text(page, '[data-field=firmware-line]'),
          EN['lab_firmware_version_fmt'].replace('{1}', '3.1'),
          'firmware row'
        );
        assert(!(await page.isDisabled('[data-action=firmware-update]')), 'the firmware row offers the update');
        await page.click('[data-action=old-update]');
        await page.waitForSelector('[data-page=dongle-update][data-stage=checked]');
        assertEqual(await callsOf(page, 'dongle_check_firmware'), [{ device_id: ID }], 'checked');
        assertEqual(
          await text(page, '[data-field=update-text]'),
          EN['dongle.notUpdatable.unknown_version'],
          'no reason reads as an unknown version'
        );
        await page.click('[data-action=update-back]');
        await page.waitForSelector('[data-page=dongle]');
        await page.evaluate(() =>
          window.__TOVRA_FAKE__.fail('dongle_check_firmware', { code: 'version_query_failed', detail: null })
        );
        await page.click('[data-action=firmware-update]');
        await page.waitForSelector('[data-page=dongle-update][data-stage=error]');
        assertEqual(await text(page, '[data-field=update-text]'), EN['err.version_query_failed'], 'error text');
        assertEqual(
          await page.$$eval('.actions [data-action]', (els) => els.map((e) => e.dataset.action)),
          ['update-back', 'check'],
          'error buttons'
        );
        // while the control session starts the card says so
        await emit(page, 'dongle://attached', summary(null, true));
        await page.click('[data-action=update-back]');
        await until(
          page,
          (t) => document.querySelector('[data-part=dongle-notice]')?.textContent.includes(t),
          EN['discovery.connecting'],
          'connecting notice'
        );
      });
    }
  },
  {
    name: 'dongle: the LE-link advice offers the switch only when the dongle can switch now',
    async run({ browser, url }) {
      const onLe = (o) => live({ canPair: false, peer: peer({ activeTransport: 'le' }), ...o });
      await withPage(
        browser,
        url,
        { answers: { discover: [], list_dongles: [summary(onLe({}))] } },
        async ({ page }) => {
          await page.click('[data-device=dongle-headset] [data-action=connect]');
          await page.waitForSelector('[data-dialog=le-link]');
          const offer = async () => [
            await page.locator('[data-action=switch-classic]').count(),
            await page.locator('[data-dialog=le-link] ~ [data-field=warning]').count()
          ];
          assertEqual(await offer(), [1, 0], 'free to switch');
          for (const [o, expected, name] of [
            [{ call: true, canSetModeDuringCall: true }, [1, 1], 'warn'],
            [{ call: true }, [0, 0], 'lock'],
            [{ canSetMode: false }, [0, 0], 'cannot set modes'],
            [{ mode: null }, [0, 0], 'no mode']
          ]) {
            await emit(page, 'dongle://live', onLe(o));
            await settle(page);
            assertEqual(await offer(), expected, name);
          }
        }
      );
    }
  },
  {
    name: 'screenshots of the dongle section, its update page and its dialogs',
    async run({ browser, url }) {
      mkdirSync(SHOTS, { recursive: true });
      const l = live({
        codec: 'aptx_adaptive',
        adaptiveMode: 'low_latency',
        radioRateHz: 48000,
        activeTransport: 'classic',
        mode: 'gaming',
        canPair: false,
        usbMicrophone: true,
        canSetModeDuringCall: true,
        peer: peer(),
        headsetRoute: ROUTE,
        localMicMute: true
      });
      for (const theme of ['light', 'dark']) {
        const storage = { ...ACCEPTED, 'tovra.appearance': theme };
        const answers = {
          discover: [],
          list_dongles: [summary(l)],
          dongle_check_firmware: { current: '3.1', latest: '3.2', decision: 'update', source: 'bundled' }
        };
        await withPage(browser, url, { storage, answers }, async ({ page }) => {
          const shot = async (name) => {
            await still(page);
            await page.screenshot({ path: join(SHOTS, `${name}-${theme}.png`), fullPage: true });
            assertEqual(await contrastFailures(page), [], `${name} contrast in the ${theme} theme`);
          };
          await openDongle(page);
          await shot('dongle-section');
          await page.click('[data-row=about]');
          await page.waitForSelector('[data-dialog=dongle-about]');
          await shot('dongle-about');
          await page.keyboard.press('Escape');
          await page.click('[data-action=firmware-update]');
          await page.waitForSelector('[data-page=dongle-update][data-stage=checked]');
          await shot('dongle-update-offer');
          await page.click('[data-action=start-update]');
          await emit(page, 'dongle_upgrade://phase', { phase: 'transferring' });
          await emit(page, 'dongle_upgrade://progress', { sent: 640, total: 1000 });
          await page.waitForSelector('[data-ring=fill]');
          await shot('dongle-update-running');
        });
      }
    }
  }
];
