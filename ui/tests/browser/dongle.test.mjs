// The dongle on the headset screens in Chromium with the fake core: the search screen's dongle
// card, pairing through the dongle, the route in the list, the headset that is only on the
// dongle, and a headset opened through the dongle.
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { assert, assertEqual, callsOf, emit, openPage, until } from './harness.mjs';

const EN = (() => {
  const layers = JSON.parse(readFileSync(new URL('../../src/lib/i18n/tables/en.json', import.meta.url), 'utf8'));
  return { ...layers.base, ...layers.desktop, ...layers.overrides };
})();

const ACCEPTED = { 'tovra.locale': 'en', 'tovra.eula_accepted': '1' };
const SHOTS = process.env.TOVRA_UI_SCREENSHOTS || new URL('../../test-results/screenshots', import.meta.url).pathname;
const ID = 'AA:BB:CC:00:11:22';
const ROUTE = `dongle:${ID}`;

function live(overrides = {}) {
  return {
    deviceId: ID,
    firmware: '3.1',
    buildId: 7,
    channel: 'production',
    codecs: ['sbc', 'aptx_adaptive', 'lc3'],
    canSetMode: true,
    canSetModeDuringCall: false,
    canPair: true,
    mode: 'hq',
    transportPolicy: 'auto',
    requestedMode: null,
    transitioning: false,
    connection: 'idle',
    activeTransport: null,
    codec: 'none',
    adaptiveMode: null,
    radioRateHz: null,
    call: false,
    pairing: false,
    broadcastStreaming: false,
    usbMicrophone: false,
    tunnel: true,
    headsetRoute: null,
    localMicMute: null,
    peer: null,
    controlTarget: null,
    ...overrides
  };
}
const summary = (l = live()) => ({
  deviceId: ID,
  product: 'Mosker Dongle',
  firmware: { kind: 'version', major: 3, minor: 1 },
  control: true,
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
        await page.waitForTimeout(100);
        assertEqual(await page.locator('[data-device=dongle]').count(), 0, 'no dongle card');
        assertEqual(await page.locator('.toast').count(), 0, 'no toast');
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
          let last = -1;
          for (;;) {
            const now = (await callsOf(page, 'connected_headsets')).length;
            if (now === last) return now;
            last = now;
            await page.waitForTimeout(300);
          }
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
              await page.evaluate(() => document.fonts.ready);
              await page.waitForTimeout(400);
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
  }
];
