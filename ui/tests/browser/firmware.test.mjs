// The headset firmware update in Chromium with the fake core: the notice, the branch picker,
// preparation, the update screen through reboot and reconnect, the headset's questions, the
// outcome screens, a local file from the About dialog and the firmware gate.
import { mkdirSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { assert, assertEqual, callsOf, emit, openPage, settle, still, texts, until } from './harness.mjs';

const EN = texts('en');

const ACCEPTED = { 'tovra.locale': 'en', 'tovra.eula_accepted': '1' };
const SHOTS = process.env.TOVRA_UI_SCREENSHOTS || new URL('../../test-results/screenshots', import.meta.url).pathname;
const ID = 'a1b2c3d4e5f6';

function headset({ firmware = '1.4.7', gate = null, battery = 72 } = {}) {
  return {
    sessionId: 1,
    deviceId: ID,
    btName: 'Tovra HQZ70.3',
    model: 'HQZ70.3',
    firmwareGate: gate,
    livePolling: false,
    state: {
      info: { features: { features: [5, 7, 8, 31].map((f) => ({ id: f, version: 1 })) }, firmwareVersion: firmware },
      battery: { supported: [], levels: [], percent: battery },
      multipoint: true,
      streaming: { codec: 'aac' },
      name: { maxPrefixBytes: 12, model: 'HQZ70.3', prefix: 'Tovra' }
    }
  };
}

const branch = (id, name, latest_version, description = '') => ({
  id,
  name,
  description,
  description_fi: '',
  description_de: '',
  latest_version,
  firmware_path: `${id}.bin`
});
const BRANCHES = [
  branch('stable', 'Stable', '2.0.0', 'The tested release.'),
  branch('beta', '<b>Beta</b>', '2.1.0', '<img src=x onerror="window.__pwned=1">'),
  branch('previous', 'Previous', '1.4.7')
];
const check = (branches) => ({ branches, update_available: true, current_version: '1.4.7' });

function scenario({ snap = headset(), branches = BRANCHES, seen = null, answers = {}, failures = {} } = {}) {
  return {
    storage: { ...ACCEPTED, ...(seen ? { 'tovra.fwNotice.seen': JSON.stringify(seen) } : {}) },
    answers: {
      discover: [{ id: ID, name: 'Tovra HQZ70.3', paired: true, connected: false, dongle: false }],
      connect: snap,
      connected_headsets: [],
      check_firmware: check(branches),
      ...answers
    },
    failures
  };
}

async function withPage(browser, url, scen, body) {
  const opened = await openPage(browser, url, scen);
  try {
    await body(opened);
    assertEqual(await opened.page.evaluate(() => window.__pwned ?? null), null, 'no markup ran');
    assertEqual(opened.problems, [], 'console errors or policy violations');
  } finally {
    await opened.context.close();
  }
}

async function connect(page) {
  await page.waitForSelector(`[data-device="${ID}"] [data-action=connect]:not([disabled])`);
  await page.click(`[data-device="${ID}"] [data-action=connect]`);
  await page.waitForSelector('[data-page=lab]');
}

async function shot(page, name) {
  mkdirSync(SHOTS, { recursive: true });
  await still(page);
  await page.screenshot({ path: join(SHOTS, `firmware-${name}.png`) });
}

const text = (page, sel) => page.textContent(sel).then((s) => s.trim());
const textIs = (page, sel, expected, message) =>
  until(page, ([s, t]) => document.querySelector(s)?.textContent.trim() === t, [sel, expected], message);

/** Lab's Update now with two branches, picking one, up to the update screen. */
async function startFromLab(page, pick = 'stable') {
  await page.click('[data-action=firmware-update]:not([disabled])');
  await page.waitForSelector('[data-dialog=branch-picker]');
  await page.click(`[data-branch=${pick}]`);
  await page.click('.surface [data-action=update]');
  await page.waitForSelector('[data-dialog=fw-prep]');
  await page.click('[data-action=start]');
  // a refused start may pass the update screen before it is seen
  await page.waitForSelector('[data-screen=updating], [data-screen=failure]');
}

export default [
  {
    name: 'firmware: the notice, the picker, preparation, progress through reboot and reconnect, complete',
    async run({ browser, url }) {
      await withPage(browser, url, scenario(), async ({ page }) => {
        await connect(page);
        await page.waitForSelector('[data-dialog=fw-notice]');
        assertEqual(await callsOf(page, 'check_firmware'), [null], 'one automatic check');
        const body = await text(page, '.surface');
        assert(body.includes('Version 2.1.0 is ready') && body.includes('run 1.4.7'), `notice text: ${body}`);
        await shot(page, 'notice');
        await page.click('[data-action=update-now]');
        await page.waitForSelector('[data-dialog=branch-picker]');
        assertEqual(
          await page.evaluate(() => JSON.parse(localStorage.getItem('tovra.fwNotice.seen'))),
          { [ID]: '2.1.0' },
          'the notice is marked seen'
        );
        // names and descriptions are text
        assertEqual(await text(page, '[data-branch=beta] .v-label'), '<b>Beta</b>', 'branch name as text');
        assertEqual(
          await page.$$eval('[data-branch] input', (els) => els.map((e) => e.disabled)),
          [false, false, true],
          'the installed branch cannot be chosen'
        );
        assertEqual(
          await text(page, '[data-branch=previous] .badge.installed'),
          EN['branch.installedBadge'],
          'installed badge'
        );
        assert(await page.isDisabled('.surface [data-action=update]'), 'Update waits for a choice');
        await shot(page, 'picker');
        await page.click('[data-branch=stable]');
        await page.click('.surface [data-action=update]');
        await page.waitForSelector('[data-dialog=fw-prep]');
        assertEqual(await text(page, '[data-field=caption]'), 'Tovra HQZ70.3 · 2.0.0', 'preparation eyebrow');
        assertEqual(await text(page, '[data-field=playing]'), EN['fwprep.playing'], 'something is playing');
        await shot(page, 'prep');
        await page.click('[data-action=start]');
        await page.waitForSelector('[data-screen=updating]');
        await until(page, () => window.__TOVRA_FAKE__.callsOf('start_upgrade').length === 1, null, 'start');
        assertEqual(await callsOf(page, 'start_upgrade'), [{ branch_id: 'stable' }], 'start_upgrade');
        assertEqual(await page.locator('[data-action=back]').count(), 0, 'no back while updating');

        await emit(page, 'upgrade://progress', { bytes_sent: 42, total: 100, percent: 42 });
        await until(page, () => document.querySelector('[data-field=ring]')?.dataset.value === '42', null, 'ring');
        assertEqual(await text(page, '[data-field=big]'), '42 %', 'big value');
        assertEqual(await text(page, '[data-field=installing]'), 'Installing 2.0.0', 'installing line');
        await shot(page, 'transferring');
        await emit(page, 'upgrade://phase', { stage: 'rebooting' });
        await textIs(page, '[data-field=stage]', EN['device.stageRebooting'], 'rebooting label');
        assertEqual(await page.getAttribute('[data-field=ring]', 'data-value'), 'sweep', 'sweep while rebooting');
        await shot(page, 'rebooting');
        await emit(page, 'upgrade://phase', { stage: 'reconnecting' });
        await textIs(page, '[data-field=stage]', EN['device.stageReconnecting'], 'reconnecting label');
        await shot(page, 'reconnecting');
        await emit(page, 'upgrade://progress', { bytes_sent: 100, total: 100, percent: 100 });
        await page.evaluate(
          (snap) => window.__TOVRA_FAKE__.answer('get_device_snapshot', snap),
          headset({ firmware: '2.0.0' })
        );
        await emit(page, 'upgrade://state', { state: 'completed' });
        await page.waitForSelector('[data-screen=complete]');
        await textIs(page, '[data-field=fw] .v-label', '2.0.0', 'the new version');
        await shot(page, 'complete');
        await page.click('[data-action=done]');
        await page.waitForSelector('[data-page=lab]');
      });
    }
  },
  {
    name: 'firmware: the battery question cancels; a refused start fails and Try again starts over',
    async run({ browser, url }) {
      await withPage(browser, url, scenario({ seen: { [ID]: '2.1.0' } }), async ({ page }) => {
        await connect(page);
        await until(page, () => window.__TOVRA_FAKE__.callsOf('check_firmware').length === 1, null, 'auto check');
        await settle(page);
        assertEqual(await page.locator('[data-dialog=fw-notice]').count(), 0, 'a seen version is not offered again');
        await startFromLab(page);
        await emit(page, 'upgrade://confirm', { kind: 'battery_low' });
        await page.waitForSelector('[data-dialog=dfu-question][data-kind=battery_low]');
        await shot(page, 'battery-question');
        await page.click('.surface [data-action=cancel]');
        await until(page, () => window.__TOVRA_FAKE__.callsOf('abort').length === 1, null, 'abort');
        await emit(page, 'upgrade://error', { reason: 'user_aborted', detail: null });
        await page.waitForSelector('[data-screen=cancelled]');
        assertEqual(await text(page, '[data-field=message]'), EN['err.dfu.cancelled'], 'cancelled text');
        await shot(page, 'cancelled');
        await page.click('[data-action=done]');
        await page.waitForSelector('[data-page=lab]');

        await page.evaluate(() =>
          window.__TOVRA_FAKE__.fail('start_upgrade', { code: 'unknown_branch', detail: null })
        );
        await startFromLab(page, 'beta');
        await page.waitForSelector('[data-screen=failure]');
        assertEqual(await text(page, '[data-field=message]'), EN['err.unknown_branch'], 'failure text');
        await shot(page, 'failure');
        // the report carries the device lines and comes back to the failure
        await page.click('[data-action=send-log]');
        await page.waitForSelector('textarea[data-field=message]');
        assertEqual(
          await page.inputValue('textarea[data-field=message]'),
          '\n\n---\nDevice info:\nHeadset: Tovra HQZ70.3\nFirmware: 1.4.7\nUpdate to: 2.1.0\nFailure: unknown_branch',
          'report text'
        );
        await page.click('[data-action=back]');
        await page.waitForSelector('[data-screen=failure]');
        await page.evaluate(
          (b) => window.__TOVRA_FAKE__.answer('check_firmware', { branches: [b], current_version: '1.4.7' }),
          BRANCHES[0]
        );
        await page.click('[data-action=retry]');
        // one branch: straight to the preparation
        await page.waitForSelector('[data-dialog=fw-prep]');
        assertEqual((await callsOf(page, 'check_firmware')).length, 4, 'Try again checks again');
      });
    }
  },
  {
    name: 'firmware: a .bin from the About dialog shows its name, size and digest and installs',
    async run({ browser, url }) {
      const sha = '9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08';
      const scen = scenario({
        seen: { [ID]: '2.0.0' },
        answers: { stage_firmware_file: { size: 2_345_678, sha256: sha, variant: 'hqz70' } }
      });
      await withPage(browser, url, scen, async ({ page }) => {
        await connect(page);
        // a version newer than the one told about is offered again; Later marks it too
        await page.waitForSelector('[data-dialog=fw-notice]');
        await page.click('[data-action=later]');
        await page.waitForSelector('[data-dialog=fw-notice]', { state: 'detached' });
        assertEqual(
          await page.evaluate(() => JSON.parse(localStorage.getItem('tovra.fwNotice.seen'))),
          { [ID]: '2.1.0' },
          'Later marks the version seen'
        );
        await page.click('[data-row=about]');
        await page.waitForSelector('[data-dialog=about]');
        assert(!(await page.isDisabled('[data-action=install-file]')), 'install from file is enabled');
        const file = join(tmpdir(), 'hqz70-2.2.0.bin');
        writeFileSync(file, Buffer.from([0xde, 0xad, 0xbe, 0xef]));
        await page.setInputFiles('[data-field=firmware-file]', file);
        await page.waitForSelector('[data-dialog=fw-file]');
        assertEqual(await page.locator('[data-dialog=about]').count(), 0, 'About closed');
        assertEqual(await text(page, '[data-field=file-name]'), 'hqz70-2.2.0.bin', 'file name');
        assertEqual(await text(page, '[data-field=file-facts]'), '2.3 MB · SHA-256 9f86d081884c', 'size and digest');
        const staged = await callsOf(page, 'stage_firmware_file');
        assertEqual(Object.values(staged[0]), [0xde, 0xad, 0xbe, 0xef], 'the bytes are the body');
        await shot(page, 'file');
        await page.click('.surface [data-action=continue]');
        await page.waitForSelector('[data-dialog=fw-prep]');
        await page.click('[data-action=start]');
        await page.waitForSelector('[data-screen=updating]');
        await until(page, () => window.__TOVRA_FAKE__.callsOf('start_upgrade').length === 1, null, 'start');
        assertEqual(await callsOf(page, 'start_upgrade'), [{ branch_id: 'file' }], 'the staged file');
      });
    }
  },
  {
    name: 'firmware: the gate blocks an old headset until it is updated or left',
    async run({ browser, url }) {
      const snap = headset({ firmware: '1.0.2', gate: { blocked: true, minimum: '1.4.0' } });
      await withPage(browser, url, scenario({ snap, branches: [BRANCHES[0]] }), async ({ page }) => {
        await connect(page);
        await page.waitForSelector('[data-dialog=fw-gate]');
        const body = await text(page, '.surface');
        assert(body.includes('run firmware 1.0.2. Version 1.4.0 or newer'), `gate text: ${body}`);
        assertEqual(await callsOf(page, 'check_firmware'), [], 'no automatic check while gated');
        await shot(page, 'gate');
        await page.click('.surface [data-action=update]');
        await page.waitForSelector('[data-dialog=fw-prep]');
        assertEqual(await page.locator('[data-dialog=fw-gate]').count(), 0, 'the gate waits for the flow');
        await page.click('.surface [data-action=cancel]');
        await page.waitForSelector('[data-dialog=fw-gate]');
        await page.click('.surface [data-action=disconnect]');
        await page.waitForSelector('[data-screen=discovery]');
      });
    }
  },
  {
    name: "firmware: on the dongle's LE link the advice comes first; Update over LE Audio goes on, a block needs Classic",
    async run({ browser, url }) {
      const route = 'dongle:usb-1';
      const target = (upgrade) => ({ route: 'le', available: true, reason: null, upgrade, address: null });
      const live = (upgrade) => ({
        deviceId: 'usb-1',
        firmware: '3.1',
        canSetMode: false,
        canSetModeDuringCall: false,
        canPair: false,
        mode: 'hq',
        transportPolicy: 'auto',
        requestedMode: null,
        transitioning: false,
        connection: 'connected',
        activeTransport: 'le',
        codec: 'lc3',
        adaptiveMode: null,
        radioRateHz: null,
        call: false,
        pairing: false,
        broadcastStreaming: false,
        usbMicrophone: false,
        tunnel: true,
        headsetRoute: route,
        localMicMute: null,
        peer: { connected: true, name: 'Tovra HQZ70.3', address: null, activeTransport: 'le', tovra: true },
        controlTarget: target(upgrade)
      });
      const dongle = {
        deviceId: 'usb-1',
        product: 'dongle',
        firmware: { kind: 'version', major: 3, minor: 1 },
        control: true,
        tunnel: true,
        live: live(true)
      };
      const scen = scenario({
        snap: { ...headset(), deviceId: route },
        branches: [BRANCHES[0]],
        seen: { [route]: '2.0.0' }
      });
      scen.answers.discover = [{ id: route, name: 'Tovra HQZ70.3', paired: true, connected: true, dongle: true }];
      scen.answers.list_dongles = [dongle];
      await withPage(browser, url, scen, async ({ page }) => {
        await page.waitForSelector(`[data-device="${route}"] [data-action=connect]:not([disabled])`);
        await page.click(`[data-device="${route}"] [data-action=connect]`);
        await page.waitForSelector('[data-page=lab]');
        await page.click('[data-action=firmware-update]:not([disabled])');
        await page.waitForSelector('[data-dialog=le-link][data-variant=recommended]');
        const checks = (await callsOf(page, 'check_firmware')).length;
        await shot(page, 'le-recommended');
        await page.click('[data-action=update-over-le]');
        await page.waitForSelector('[data-dialog=fw-prep]');
        assertEqual((await callsOf(page, 'check_firmware')).length, checks + 1, 'the flow went on with force');
        assert(
          (await text(page, '.dlg-steps li')).startsWith(EN['fwprep.audioDongle']),
          'the first step speaks of the dongle'
        );
        await page.click('.surface [data-action=cancel]');
        await page.waitForSelector('[data-dialog=fw-prep]', { state: 'detached' });
        await emit(page, 'dongle://live', live(false));
        await page.click('[data-action=firmware-update]:not([disabled])');
        await page.waitForSelector('[data-dialog=le-link][data-variant=required]');
        assertEqual(await page.locator('[data-action=update-over-le]').count(), 0, 'no way over LE when blocked');
      });
    }
  }
];
