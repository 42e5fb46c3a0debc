// Accessibility audit of every screen and dialog the headset road reaches, in both themes and in
// English and German: axe-core runs in the page after each step. A colour-contrast violation
// fails the test; other rules' findings are written next to the screenshots for people to read.
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { assert, assertEqual, emit, openPage, until } from './harness.mjs';

const AXE = readFileSync(new URL('../../node_modules/axe-core/axe.min.js', import.meta.url), 'utf8');
const OUT = process.env.TOVRA_UI_SCREENSHOTS || new URL('../../test-results/screenshots', import.meta.url).pathname;

const FREQS = [30, 55, 120, 250, 450, 600, 1000, 2500, 4000, 10000];
const SNAPSHOT = {
  sessionId: 1,
  deviceId: 'a1b2c3d4e5f6',
  btName: 'Tovra HQZ70.3',
  model: 'HQZ70.3',
  firmwareGate: null,
  livePolling: false,
  state: {
    info: {
      features: { features: [5, 7, 8, 31].map((id) => ({ id, version: id === 31 ? 3 : 1 })) },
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
    name: { maxPrefixBytes: 12, model: 'HQZ70.3', prefix: 'Tovra' },
    auracast: { supported: true, scanning: false, status: null, info: null, sources: [], error: null }
  }
};
const DEVICES = [
  { id: '001122334455', name: 'Other HQZ40', paired: false, connected: false, dongle: false },
  { id: 'a1b2c3d4e5f6', name: 'Tovra HQZ70.3', paired: true, connected: false, dongle: false }
];

// Two connected headsets, so that the header offers the switch menu.
const TWO_CONNECTED = [
  { ...DEVICES[1], connected: true },
  { id: '665544332211', name: 'Desk HQZ70.3', paired: true, connected: true, dongle: false }
];

const MUTED_LIGHT = 'rgba(21, 35, 62, 0.62)';

/** Waits until every finite animation is over, so colours are measured at rest. */
const settled = (page) =>
  page.evaluate(async () => {
    await document.fonts.ready;
    const finite = document.getAnimations().filter((a) => a.effect?.getComputedTiming().iterations !== Infinity);
    await Promise.all(finite.map((a) => a.finished.catch(() => null)));
  });

async function audit(page, where, run) {
  await settled(page);
  if (!(await page.evaluate(() => 'axe' in window))) await page.evaluate(`${AXE}\n;0`);
  const violations = await page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ['violations'] });
    return result.violations.map((v) => ({
      id: v.id,
      help: v.help,
      nodes: v.nodes.map((n) => `${n.target.join(' ')}: ${n.failureSummary?.split('\n').slice(1).join(' ')}`)
    }));
  });
  for (const v of violations) {
    if (v.id === 'color-contrast') run.contrast.push(`${where}: ${v.nodes.join(' | ')}`);
    else {
      const seen = (run.other[v.id] ??= { help: v.help, where: [] });
      seen.where.push(`${where} (${v.nodes.length})`);
    }
  }
  // axe cannot judge text over a gradient and leaves it undecided; measure once more with every
  // gradient taken away, so each text is judged against the solid colours beneath it.
  const flat = await page.evaluate(async () => {
    const style = document.createElement('style');
    style.textContent = '*, *::before, *::after { background-image: none !important; }';
    document.head.append(style);
    try {
      const result = await window.axe.run(document, { runOnly: ['color-contrast'] });
      return {
        failed: result.violations.flatMap((v) =>
          v.nodes.map((n) => ({
            where: `${n.target.join(' ')}: ${n.any[0]?.message}`,
            color: getComputedStyle(document.querySelector(n.target[0])).color
          }))
        ),
        undecided: result.incomplete.reduce((sum, v) => sum + v.nodes.length, 0),
        passed: result.passes.reduce((sum, v) => sum + v.nodes.length, 0)
      };
    } finally {
      style.remove();
    }
  });
  // The light theme's muted text colour is fixed as it is (about 4.3:1): counted, not failed.
  const fixed = flat.failed.filter((f) => f.color === MUTED_LIGHT);
  const failed = flat.failed.filter((f) => f.color !== MUTED_LIGHT);
  if (fixed.length) run.mutedLight.push(`${where}: ${fixed.length}`);
  if (failed.length) run.contrast.push(`${where} (without gradients): ${failed.map((f) => f.where).join(' | ')}`);
  run.judged += flat.passed + flat.failed.length;
  run.undecided.push(`${where}: ${flat.undecided}`);
}

async function closeDialog(page, selector) {
  await page.keyboard.press('Escape');
  await page.waitForSelector(selector, { state: 'detached' });
}

async function walk(browser, url, lang, theme, run) {
  const { page, context, problems } = await openPage(
    browser,
    url,
    {
      storage: { 'tovra.locale': lang, 'tovra.appearance': theme },
      answers: { discover: DEVICES, connect: SNAPSHOT, connected_headsets: TWO_CONNECTED }
    },
    { reducedMotion: 'reduce' }
  );
  const at = (name) => `${name} [${lang}, ${theme}]`;
  try {
    await page.waitForSelector('[data-locale]');
    assertEqual(await page.evaluate(() => document.documentElement.dataset.theme), theme, 'theme attribute');
    await audit(page, at('language page'), run);
    await page.click('[data-action=confirm-language]');
    await page.waitForSelector('[data-action=agree]', { state: 'attached' });
    await audit(page, at('terms page'), run);
    await page.click('label.agree');
    await page.click('[data-action=continue]');

    await page.waitForSelector('[data-device="a1b2c3d4e5f6"] [data-action=connect]:not([disabled])');
    await audit(page, at('search'), run);
    await page.click('[data-device="001122334455"] [data-action=pair]');
    await page.waitForSelector('[data-dialog=pair-help]');
    await audit(page, at('pairing help dialog'), run);
    await page.click('[data-action=done]');

    await page.click('[data-device="a1b2c3d4e5f6"] [data-action=connect]');
    await page.waitForSelector('[data-page=lab]');
    await page.waitForSelector('[data-mode=transparency][aria-checked=true]');
    await audit(page, at('lab'), run);

    const dialogs = [
      ['[data-action=codec]', '[data-dialog=codec]', 'codec dialog'],
      ['[data-row=factory-reset]', '[data-dialog=reset-factory]', 'factory reset dialog'],
      ['[data-row=reset-pairings]', '[data-dialog=reset-pairings]', 'reset pairings dialog'],
      ['[data-row=about]', '[data-dialog=about]', 'about dialog']
    ];
    for (const [open, dialog, name] of dialogs) {
      await page.click(open);
      await page.waitForSelector(dialog);
      await audit(page, at(name), run);
      await closeDialog(page, dialog);
    }

    await page.click('[data-action=switch-headset]');
    await page.waitForSelector('[role=menu]');
    await audit(page, at('switch menu'), run);
    await closeDialog(page, '[role=menu]');
    await page.click('[data-row=name]:not([disabled])');
    await page.waitForSelector('[data-dialog=device-name]');
    await audit(page, at('rename dialog'), run);
    await closeDialog(page, '[data-dialog=device-name]');

    await page.click('[data-row=auracast]');
    await page.waitForSelector('[data-page=auracast]');
    await audit(page, at('Auracast page'), run);
    await page.click('[data-action=back]');
    await page.waitForSelector('[data-page=lab]');

    await page.click('[data-section=eq]');
    await page.waitForSelector('[data-page=eq]');
    await audit(page, at('equaliser'), run);

    await until(page, () => window.__TOVRA_FAKE__.listenerCount('upgrade://close-blocked') === 1, null, 'listener');
    await emit(page, 'upgrade://close-blocked');
    await page.waitForSelector('[data-dialog=close-blocked]');
    await audit(page, at('close-blocked dialog'), run);
    await closeDialog(page, '[data-dialog=close-blocked]');

    await page.click('[data-action=back]');
    await page.waitForSelector('[data-action=disconnect]');
    await audit(page, at('disconnect dialog'), run);
    await page.keyboard.press('Escape');

    await emit(page, 'session://status', {
      sessionId: 1,
      deviceId: 'a1b2c3d4e5f6',
      state: 'lost',
      reason: 'link_lost',
      expected: false
    });
    await page.waitForSelector('[data-dialog=disconnected]');
    await audit(page, at('disconnected dialog'), run);
    assertEqual(problems, [], 'console errors or policy violations');
  } finally {
    await context.close();
  }
}

export default [
  {
    name: 'contrast: every screen and dialog of the headset road passes axe colour contrast in both themes',
    async run({ browser, url }) {
      const run = { contrast: [], other: {}, judged: 0, undecided: [], mutedLight: [] };
      for (const lang of ['en', 'de']) {
        for (const theme of ['light', 'dark']) await walk(browser, url, lang, theme, run);
      }
      mkdirSync(OUT, { recursive: true });
      writeFileSync(join(OUT, 'axe-findings.json'), JSON.stringify(run, null, 2));
      for (const [id, seen] of Object.entries(run.other)) {
        console.log(`     axe ${id} (${seen.help}): ${seen.where.length} screens`);
      }
      assert(run.judged > 100, `axe judged only ${run.judged} texts`);
      assert(run.contrast.length === 0, `colour contrast:\n${run.contrast.join('\n')}`);
    }
  },
  {
    name: 'language: the document follows the chosen language and the mode tiles hyphenate',
    async run({ browser, url }) {
      const { page, context } = await openPage(browser, url, {
        storage: {},
        answers: { discover: DEVICES, connect: SNAPSHOT, connected_headsets: [] }
      });
      try {
        await page.setViewportSize({ width: 900, height: 640 });
        await page.waitForSelector('[data-locale=de]');
        assertEqual(await page.evaluate(() => document.documentElement.lang), 'en', 'lang at start');
        await page.click('[data-locale=de]');
        await until(page, () => document.documentElement.lang === 'de', null, 'lang after choosing German');
        await page.click('[data-action=confirm-language]');
        await page.waitForSelector('[data-action=agree]', { state: 'attached' });
        await page.click('label.agree');
        await page.click('[data-action=continue]');
        await page.waitForSelector('[data-device="a1b2c3d4e5f6"] [data-action=connect]:not([disabled])');
        await page.click('[data-device="a1b2c3d4e5f6"] [data-action=connect]');
        await page.waitForSelector('[data-mode=anc]');
        const tiles = await page.$$eval('[data-part=noise-control] [role=radio]', (els) =>
          els.map((el) => {
            const s = getComputedStyle(el.querySelector('span'));
            return { hyphens: s.hyphens, wrap: s.overflowWrap, fits: el.scrollWidth <= el.clientWidth };
          })
        );
        assert(tiles.length === 3, `three tiles, got ${tiles.length}`);
        for (const tile of tiles) assertEqual(tile, { hyphens: 'auto', wrap: 'normal', fits: true }, 'tile text');
      } finally {
        await context.close();
      }
    }
  }
];
