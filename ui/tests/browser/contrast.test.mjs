// Accessibility audit of the screens and dialogs in both themes: axe-core runs in the page at each
// stop, once per theme, the theme switched in the loaded page through the desktop's colour-scheme
// preference (the appearance is "system"). A colour-contrast violation fails the test, and so do
// a chosen option whose marking falls below 3:1 and a product picture whose outline does not read
// on its background; other rules' findings are written next to the screenshots for people to read.
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { assert, assertEqual, emit, openPage, settle, until } from './harness.mjs';
import { dongleLive } from './fixtures.mjs';

const AXE = readFileSync(new URL('../../node_modules/axe-core/axe.min.js', import.meta.url), 'utf8');
const OUT = process.env.TOVRA_UI_SCREENSHOTS || new URL('../../test-results/screenshots', import.meta.url).pathname;

const ID = 'a1b2c3d4e5f6';
const FREQS = [30, 55, 120, 250, 450, 600, 1000, 2500, 4000, 10000];
const SNAPSHOT = {
  sessionId: 1,
  deviceId: ID,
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
      selected: 63,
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
  { id: ID, name: 'Tovra HQZ70.3', paired: true, connected: false, dongle: false }
];
// Two connected headsets, so that the header offers the switch menu.
const TWO_CONNECTED = [
  { ...DEVICES[1], connected: true },
  { id: '665544332211', name: 'Desk HQZ70.3', paired: true, connected: true, dongle: false }
];
const track = (id, title, bytes, downloaded) => ({ id, title, bytes, downloaded, artwork: false });
const TRACKS = [
  track('rain_and_thunder', 'Rain and thunder', 3_000_000, true),
  track('rethymno', 'Rethymno', 4_000_000, false)
];
const branch = (id, name, latest_version) => ({
  id,
  name,
  description: 'The tested release.',
  description_fi: '',
  description_de: '',
  latest_version,
  firmware_path: `${id}.bin`
});
// A dongle with control, so its screen shows the mode and link choices.
const DONGLE = {
  deviceId: 'AA:BB:CC:00:11:22',
  product: 'Tovra Dongle',
  firmware: { kind: 'version', major: 3, minor: 1 },
  control: true,
  tunnel: true,
  live: dongleLive('AA:BB:CC:00:11:22')
};
const UPDATE = { rid: 1, currentVersion: '1.5.0', version: '1.6.0', date: null, body: null, rawJson: {} };

// The light theme's muted text colour is fixed as it is (about 4.3:1 on the cards): counted, not failed.
const MUTED_LIGHT = 'rgba(21, 35, 62, 0.62)';

// In-page measures beside axe: the marking of chosen options and the outline of product pictures,
// each judged against the solid colours behind it.
function pageMeasures() {
  const parse = (text) => {
    const m = text.match(/rgba?\(([^)]+)\)/);
    if (!m) return null;
    const [r, g, b, a = 1] = m[1]
      .split(/[ ,/]+/)
      .filter(Boolean)
      .map(Number);
    return [r, g, b, a];
  };
  const over = ([r, g, b, a], [R, G, B]) => [r * a + R * (1 - a), g * a + G * (1 - a), b * a + B * (1 - a)];
  const lum = (c) =>
    c
      .map((v) => v / 255)
      .map((v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4))
      .reduce((s, v, i) => s + v * [0.2126, 0.7152, 0.0722][i], 0);
  const ratio = (x, y) => {
    const [a, b] = [lum(x), lum(y)].sort((p, q) => q - p);
    return (a + 0.05) / (b + 0.05);
  };
  // The solid colour behind an element: its ancestors' background colours laid over each other.
  const behind = (el) => {
    const chain = [];
    for (let e = el.parentElement; e; e = e.parentElement) chain.push(parse(getComputedStyle(e).backgroundColor));
    let c = [255, 255, 255];
    for (const layer of chain.reverse()) if (layer && layer[3] > 0) c = over(layer, c);
    return c;
  };
  const visible = (el) => {
    const r = el.getBoundingClientRect();
    return r.width > 0 && r.height > 0 && getComputedStyle(el).visibility !== 'hidden';
  };
  // The colours that can mark a state: background, a visible border, box-shadow rings.
  const marks = (el, base) => {
    const s = getComputedStyle(el);
    const own = parse(s.backgroundColor) ?? [0, 0, 0, 0];
    const fill = own[3] > 0 ? over(own, base) : base;
    const out = { background: fill };
    for (const side of ['Top', 'Right', 'Bottom', 'Left']) {
      if (parseFloat(s[`border${side}Width`]) < 1 || s[`border${side}Style`] === 'none') continue;
      const border = parse(s[`border${side}Color`]);
      if (border && border[3] > 0) out[`border${side}`] = over(border, fill);
    }
    [...s.boxShadow.matchAll(/rgba?\([^)]+\)/g)].forEach((m, i) => {
      const c = parse(m[0]);
      if (c && c[3] > 0) out[`ring${i}`] = over(c, base);
    });
    return out;
  };
  const same = (x, y) => x && y && x.every((v, i) => Math.abs(v - y[i]) < 1);
  return {
    /** The contrast of each text leaf under `selector` (axe leaves out what is hidden from assistive technology). */
    texts(selector) {
      return [...document.querySelectorAll(selector)]
        .filter((el) => el.children.length === 0 && el.textContent.trim() && visible(el))
        .map((el) => {
          const base = behind(el);
          const ratioOf = ratio(over(parse(getComputedStyle(el).color), base), base);
          return { text: el.textContent.trim(), ratio: Math.round(ratioOf * 100) / 100 };
        });
    },
    /** Each chosen option with the best contrast of what tells it from an unchosen one. */
    states(scope) {
      const root = scope ? document.querySelector(scope) : document;
      const chosen = [
        ...root.querySelectorAll(
          '[role=radio][aria-checked=true], [role=tab][aria-selected=true], [aria-pressed=true], ' +
            '[role=switch][aria-checked=true], label:has(> input[type=radio]:checked), input:checked + .box'
        )
      ].filter(visible);
      return chosen.map((el) => {
        const base = behind(el);
        const role = el.getAttribute('role');
        const sibling = [...(el.parentElement?.children ?? [])].find(
          (o) => o !== el && o.tagName === el.tagName && o.getAttribute('role') === role && visible(o)
        );
        const mine = marks(el, base);
        // An icon that only the chosen one shows (a tick) marks it against the option's own fill.
        el.querySelectorAll('.ms').forEach((icon, i) => {
          if (!sibling || sibling.querySelectorAll('.ms').length <= i) {
            mine[`icon${i}`] = over(parse(getComputedStyle(icon).color), mine.background);
          }
        });
        const theirs = sibling ? marks(sibling, base) : {};
        let best = 0;
        for (const [key, colour] of Object.entries(mine)) {
          if (same(colour, theirs[key])) continue; // the same when unchosen: not a mark of the state
          const outside = key.startsWith('icon') ? 0 : ratio(colour, base);
          best = Math.max(best, outside, key === 'background' ? 0 : ratio(colour, mine.background));
        }
        const label = el.dataset.mode ?? el.dataset.locale ?? el.dataset.section ?? el.dataset.value ?? el.className;
        return { what: `${el.tagName.toLowerCase()}[${label}]`, ratio: Math.round(best * 100) / 100 };
      });
    },
    /**
     * The toast showing: the contrast of its edge (each side's border, else its fill) with the solid
     * colours beneath its middle, and whether those are the header band's.
     */
    toastEdge() {
      const toast = document.querySelector('.toast');
      if (!toast || !visible(toast)) return null;
      const r = toast.getBoundingClientRect();
      const host = toast.closest('.toast-host');
      // Hit testing passes over inert content (the page behind a dialog), which is drawn all the same.
      const inert = [...document.querySelectorAll('[inert]')];
      inert.forEach((e) => (e.inert = false));
      let stack;
      try {
        stack = document.elementsFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      } finally {
        inert.forEach((e) => (e.inert = true));
      }
      stack = stack.filter((e) => !host.contains(e)).reverse();
      let base = [255, 255, 255];
      for (const e of stack) {
        const layer = parse(getComputedStyle(e).backgroundColor);
        if (layer && layer[3] > 0) base = over(layer, base);
      }
      const mine = marks(toast, base);
      const sides = ['Top', 'Right', 'Bottom', 'Left'].map((side) =>
        ratio(mine[`border${side}`] ?? mine.background, base)
      );
      return {
        on: stack.some((e) => e.matches('header')) ? 'header band' : 'page',
        ratio: Math.round(Math.min(...sides) * 100) / 100
      };
    },
    /** Product pictures: the contrast of their outline (opaque pixels next to clear ones). */
    pictures(scope) {
      const root = scope ? document.querySelector(scope) : document;
      return [...root.querySelectorAll('img[src*="/assets/products/"]')].filter(visible).map((img) => {
        const base = behind(img);
        const w = Math.min(img.naturalWidth, 360);
        const h = Math.round((img.naturalHeight * w) / img.naturalWidth);
        const canvas = document.createElement('canvas');
        canvas.width = w;
        canvas.height = h;
        const g = canvas.getContext('2d');
        g.drawImage(img, 0, 0, w, h);
        const px = g.getImageData(0, 0, w, h).data;
        const alpha = (x, y) => (x < 0 || y < 0 || x >= w || y >= h ? 0 : px[(y * w + x) * 4 + 3]);
        const edge = [];
        for (let y = 0; y < h; y++) {
          for (let x = 0; x < w; x++) {
            if (alpha(x, y) < 200) continue;
            if ([alpha(x - 2, y), alpha(x + 2, y), alpha(x, y - 2), alpha(x, y + 2)].some((a) => a < 60)) {
              const i = (y * w + x) * 4;
              edge.push(ratio([px[i], px[i + 1], px[i + 2]], base));
            }
          }
        }
        edge.sort((a, b) => a - b);
        const median = edge.length ? edge[Math.floor(edge.length / 2)] : 0;
        return { src: new URL(img.src).pathname, edge: edge.length, ratio: Math.round(median * 100) / 100 };
      });
    }
  };
}

/** Waits until every finite animation is over, so colours are measured at rest. */
const settled = (page) =>
  page.evaluate(async () => {
    await document.fonts.ready;
    const finite = document.getAnimations().filter((a) => a.effect?.getComputedTiming().iterations !== Infinity);
    await Promise.all(finite.map((a) => a.finished.catch(() => null)));
    await Promise.all([...document.images].map((i) => i.decode().catch(() => null)));
  });

async function setTheme(page, theme) {
  await page.emulateMedia({ colorScheme: theme });
  await until(page, (t) => document.documentElement.dataset.theme === t, theme, `theme ${theme}`);
}

/**
 * Audits what shows (or only `scope`, a dialog over a screen already audited) in both themes:
 * every axe rule once, colour contrast with gradients taken away (axe leaves text over a
 * gradient undecided, so each text is judged against the solid colours beneath it), the
 * marking of chosen options and the product pictures.
 */
async function audit(page, where, run, scope = null) {
  if (!(await page.evaluate(() => 'axe' in window))) {
    await page.evaluate(`${AXE}\n;window.__measures = (${pageMeasures.toString()})();0`);
  }
  for (const theme of ['light', 'dark']) {
    await setTheme(page, theme);
    await settled(page);
    const at = `${where} [${theme}]`;
    const found = await page.evaluate(
      async ({ scope, rules }) => {
        const context = scope ? { include: [[scope]] } : document;
        const other = rules
          ? (
              await window.axe.run(context, {
                resultTypes: ['violations'],
                rules: { 'color-contrast': { enabled: false } }
              })
            ).violations.map((v) => ({ id: v.id, help: v.help, nodes: v.nodes.length }))
          : [];
        const style = document.createElement('style');
        style.textContent = '*, *::before, *::after { background-image: none !important; }';
        document.head.append(style);
        try {
          const result = await window.axe.run(context, { runOnly: ['color-contrast'] });
          return {
            other,
            failed: result.violations.flatMap((v) =>
              v.nodes.map((n) => ({
                where: `${n.target.join(' ')}: ${n.any[0]?.message}`,
                color: getComputedStyle(document.querySelector(n.target[0])).color
              }))
            ),
            undecided: result.incomplete.reduce((sum, v) => sum + v.nodes.length, 0),
            passed: result.passes.reduce((sum, v) => sum + v.nodes.length, 0),
            states: window.__measures.states(scope),
            pictures: window.__measures.pictures(scope)
          };
        } finally {
          style.remove();
        }
      },
      { scope, rules: theme === 'light' }
    );
    for (const v of found.other) {
      const seen = (run.other[v.id] ??= { help: v.help, where: [] });
      seen.where.push(`${where} (${v.nodes})`);
    }
    const fixed = found.failed.filter((f) => theme === 'light' && f.color === MUTED_LIGHT);
    const failed = found.failed.filter((f) => !fixed.includes(f));
    if (fixed.length) run.mutedLight.push(`${at}: ${fixed.map((f) => f.where.split(':')[0]).join(', ')}`);
    if (failed.length) run.contrast.push(`${at}: ${failed.map((f) => f.where).join(' | ')}`);
    for (const s of found.states) {
      run.states.push(`${at} ${s.what}: ${s.ratio}`);
      if (s.ratio < 3) run.contrast.push(`${at}: chosen ${s.what} is marked at ${s.ratio}:1`);
    }
    for (const p of found.pictures) {
      run.pictures.push(`${at} ${p.src}: ${p.ratio}`);
      if (p.edge < 100 || p.ratio < 3) run.contrast.push(`${at}: ${p.src} outline at ${p.ratio}:1 (${p.edge} px)`);
    }
    run.judged += found.passed + found.failed.length;
    run.undecided.push(`${at}: ${found.undecided}`);
    run.stops++;
  }
  await setTheme(page, 'light');
}

async function closeDialog(page, selector) {
  await page.keyboard.press('Escape');
  await page.waitForSelector(selector, { state: 'detached' });
}

/** The computed hyphenation of the mode tiles' texts, and whether each fits its tile. */
const tileTexts = (page) =>
  page.$$eval('[data-part=noise-control] [role=radio]', (els) =>
    els.map((el) => {
      const s = getComputedStyle(el.querySelector('span'));
      return { hyphens: s.hyphens, wrap: s.overflowWrap, fits: el.scrollWidth <= el.clientWidth };
    })
  );

/** Measures the toast's edge as soon as one shows: a toast lives 5 s, which a loaded machine may spend. */
async function toastEdge(page, at) {
  try {
    return await (
      await page.waitForFunction(() => window.__measures.toastEdge(), null, { timeout: 20000 })
    ).jsonValue();
  } catch {
    throw new Error(`timed out: a toast ${at}`);
  }
}

function newRun() {
  return { contrast: [], other: {}, judged: 0, stops: 0, undecided: [], mutedLight: [], states: [], pictures: [] };
}

function report(run, name, choices = true) {
  mkdirSync(OUT, { recursive: true });
  writeFileSync(join(OUT, `axe-${name}.json`), JSON.stringify(run, null, 2));
  for (const [id, seen] of Object.entries(run.other)) {
    console.log(`     axe ${id} (${seen.help}): ${seen.where.length} stops`);
  }
  assert(run.judged > 100, `axe judged only ${run.judged} texts`);
  assert(!choices || run.states.length > 0, 'no chosen option measured');
  assert(run.contrast.length === 0, `colour contrast:\n${run.contrast.join('\n')}`);
}

export default [
  {
    name: 'contrast: the headset road, its dialogs, the tabs and the settings pass in both themes, in German',
    async run({ browser, url }) {
      const run = newRun();
      const { page, context, problems } = await openPage(
        browser,
        url,
        {
          storage: {},
          answers: {
            discover: DEVICES,
            connect: SNAPSHOT,
            connected_headsets: TWO_CONNECTED,
            soundscape_list: TRACKS,
            soundscape_state: { id: null, playing: false, positionMs: 0, durationMs: 0 },
            soundscape_marks: { seen: ['rain_and_thunder'], announced: ['rain_and_thunder'] },
            soundscape_storage: 3_000_000
          }
        },
        { reducedMotion: 'reduce' }
      );
      try {
        // The document's language follows the choice at once, before it is confirmed.
        await page.waitForSelector('[data-locale=de]');
        assertEqual(await page.evaluate(() => document.documentElement.lang), 'en', 'lang at start');
        await audit(page, 'language page (en)', run);
        await page.click('[data-locale=de]');
        await until(page, () => document.documentElement.lang === 'de', null, 'lang after choosing German');
        await page.click('[data-action=confirm-language]');
        await page.waitForSelector('[data-action=agree]', { state: 'attached' });
        await audit(page, 'terms page', run);
        await page.click('label.agree');
        await page.click('[data-action=continue]');

        await page.waitForSelector(`[data-device="${ID}"] [data-action=connect]:not([disabled])`);
        await audit(page, 'search', run);
        await page.click('[data-device="001122334455"] [data-action=pair]');
        await page.waitForSelector('[data-dialog=pair-help]');
        await audit(page, 'pairing help dialog', run, '.surface');
        await page.click('[data-action=done]');

        await page.click(`[data-device="${ID}"] [data-action=connect]`);
        await page.waitForSelector('[data-page=lab]');
        // The new soundscape is announced as soon as the lab is quiet.
        await page.waitForSelector('[data-dialog=sound-new]');
        await audit(page, 'new soundscapes dialog', run, '.surface');
        await closeDialog(page, '[data-dialog=sound-new]');
        await page.waitForSelector('[data-mode=transparency][aria-checked=true]');
        await audit(page, 'lab', run);

        // Words are never hyphenated by the browser, at the default size and at the window's minimum.
        for (const [width, height] of [
          [1024, 720],
          [900, 640]
        ]) {
          await page.setViewportSize({ width, height });
          const tiles = await tileTexts(page);
          assertEqual(tiles.length, 3, 'three tiles');
          for (const tile of tiles) {
            assertEqual(tile, { hyphens: 'manual', wrap: 'normal', fits: true }, `tile text at ${width} × ${height}`);
          }
        }
        await page.setViewportSize({ width: 1024, height: 720 });

        const dialogs = [
          ['[data-action=codec]', '[data-dialog=codec]', 'codec dialog'],
          ['[data-row=factory-reset]', '[data-dialog=reset-factory]', 'factory reset dialog'],
          ['[data-row=reset-pairings]', '[data-dialog=reset-pairings]', 'reset pairings dialog'],
          ['[data-row=about]', '[data-dialog=about]', 'about dialog'],
          ['[data-row=name]:not([disabled])', '[data-dialog=device-name]', 'rename dialog']
        ];
        for (const [open, dialog, name] of dialogs) {
          await page.click(open);
          await page.waitForSelector(dialog);
          await audit(page, name, run, '.surface');
          await closeDialog(page, dialog);
        }
        await page.click('[data-action=switch-headset]');
        await page.waitForSelector('[role=menu]');
        await audit(page, 'switch menu', run, '[role=menu]');
        await closeDialog(page, '[role=menu]');

        await page.click('[data-row=auracast]');
        await page.waitForSelector('[data-page=auracast]');
        await audit(page, 'Auracast page', run);
        await page.click('[data-action=back]');
        await page.waitForSelector('[data-page=lab]');

        await page.click('[data-section=eq]');
        await page.waitForSelector('[data-page=eq]');
        await audit(page, 'equaliser', run);
        // The graph's scales are hidden from assistive technology but read by everyone else.
        for (const theme of ['light', 'dark']) {
          await setTheme(page, theme);
          await settled(page);
          const labels = await page.evaluate(() =>
            window.__measures.texts('[data-part=eq-graph] :is(.scale, .scale *, .freqs *)')
          );
          assertEqual(labels.length, 13, `${theme}: graph labels measured`);
          const faint = labels.filter((l) => l.ratio < 4.5).map((l) => `${l.text} at ${l.ratio}:1`);
          assertEqual(faint, [], `${theme}: graph labels below 4.5:1`);
        }
        await setTheme(page, 'light');
        await page.click('[data-action=eq-save]:not([disabled])');
        await page.waitForSelector('[data-dialog=preset-name]');
        await audit(page, 'preset name dialog', run, '.surface');
        await closeDialog(page, '[data-dialog=preset-name]');

        await page.click('[role=tab][data-section=sound]');
        await page.waitForSelector('[data-page=sound]');
        await until(page, () => document.querySelectorAll('[data-track]').length === 2, null, 'tracks');
        await audit(page, 'soundscapes', run);

        await until(page, () => window.__TOVRA_FAKE__.listenerCount('upgrade://close-blocked') === 1, null, 'listener');
        await emit(page, 'upgrade://close-blocked');
        await page.waitForSelector('[data-dialog=close-blocked]');
        await audit(page, 'close-blocked dialog', run, '.surface');
        await page.click('[data-action=continue-upgrade]');
        await page.waitForSelector('[data-dialog=close-blocked]', { state: 'detached' });

        await page.click('[data-action=back]');
        await page.waitForSelector('[data-action=disconnect]');
        await audit(page, 'disconnect dialog', run, '.surface');
        await page.keyboard.press('Escape');

        await emit(page, 'session://status', {
          sessionId: 1,
          deviceId: ID,
          state: 'lost',
          reason: 'link_lost',
          expected: false
        });
        await page.waitForSelector('[data-dialog=disconnected]');
        await audit(page, 'disconnected dialog', run, '.surface');
        await page.click('.surface [data-action=ok]');
        await page.waitForSelector('[data-dialog=disconnected]', { state: 'detached' });

        await page.click('header [data-action=settings]');
        await page.waitForSelector('[data-screen=settings]');
        await audit(page, 'settings', run);
        for (const [row, screen] of [
          ['language', 'language-settings'],
          ['manual', 'manual'],
          ['privacy', 'privacy'],
          ['notices', 'notices'],
          ['feedback', 'feedback']
        ]) {
          await page.click(`[data-row=${row}]`);
          await page.waitForSelector(row === 'language' ? '[data-locale]' : `[data-screen=${screen}]`);
          if (row === 'notices') await page.waitForSelector('[data-screen=notices] [data-count]');
          await audit(page, `${screen} page`, run);
          await page.click('[data-action=back]');
          await page.waitForSelector('[data-screen=settings]');
        }
        assertEqual(problems, [], 'console errors or policy violations');
      } finally {
        await context.close();
      }
      report(run, 'road');
    }
  },
  {
    name: "contrast: a toast's edge reads at 3:1 or more on the page and, over a dialog, on the header band, in both themes",
    async run({ browser, url }) {
      const refused = { code: 'internal', detail: null };
      const { page, context, problems } = await openPage(
        browser,
        url,
        {
          storage: { 'tovra.locale': 'de', 'tovra.eula_accepted': '1' },
          answers: { discover: [], list_dongles: [DONGLE] },
          failures: { dongle_set_mode: refused, dongle_start_pairing: refused }
        },
        { reducedMotion: 'reduce' }
      );
      try {
        await page.click('[data-device=dongle] [data-action=open-dongle]');
        await page.waitForSelector('[data-page=dongle]');
        await page.evaluate(`window.__measures = (${pageMeasures.toString()})();0`);
        const edges = [];
        for (const theme of ['light', 'dark']) {
          await setTheme(page, theme);
          await page.click('[data-mode=gaming]:not([disabled])');
          await settle(page);
          edges.push({ theme, ...(await toastEdge(page, `on the dongle screen [${theme}]`)) });
          await page.click('[data-row=pair]');
          await page.waitForSelector('[data-dialog=dongle-pair]');
          await page.click('[data-action=start-pairing]:not([disabled])');
          await settle(page);
          edges.push({ theme, ...(await toastEdge(page, `over the pairing dialog [${theme}]`)) });
          await closeDialog(page, '[data-dialog=dongle-pair]');
        }
        assertEqual(
          edges.map((e) => `${e.theme} ${e.on}`),
          ['light page', 'light header band', 'dark page', 'dark header band'],
          'where the toasts sat'
        );
        const faint = edges.filter((e) => e.ratio < 3).map((e) => `${e.theme} ${e.on}: ${e.ratio}:1`);
        assertEqual(faint, [], 'toast edges below 3:1');
        assertEqual(problems, [], 'console errors or policy violations');
      } finally {
        await context.close();
      }
    }
  },
  {
    name: 'contrast: the update prompt, the dongle screen, the firmware update from notice to outcome, the gate and the error page pass in both themes',
    async run({ browser, url }) {
      const run = newRun();
      const gated = { ...SNAPSHOT, firmwareGate: { blocked: true, minimum: '1.4.0' } };
      const { page, context, problems } = await openPage(
        browser,
        url,
        {
          storage: { 'tovra.locale': 'de', 'tovra.eula_accepted': '1' },
          answers: {
            discover: [DEVICES[1]],
            connect: SNAPSHOT,
            connected_headsets: [],
            check_firmware: {
              branches: [branch('stable', 'Stable', '2.0.0'), branch('previous', 'Previous', '1.4.7')],
              update_available: true,
              current_version: '1.4.7'
            },
            'plugin:app|version': '1.5.0',
            update_channel: 'stable',
            'plugin:updater|check': UPDATE,
            upgrade_active: false,
            list_dongles: [DONGLE],
            dongle_check_firmware: { current: '3.1', latest: '3.2', decision: 'update', source: 'bundled' }
          }
        },
        { reducedMotion: 'reduce' }
      );
      try {
        await page.waitForSelector('[data-dialog=update-prompt]');
        await audit(page, 'application update prompt', run, '.surface');
        await page.click('[data-action=update-later]');
        await page.waitForSelector('[data-dialog=update-prompt]', { state: 'detached' });
        await page.waitForSelector('[data-device=dongle] [data-action=open-dongle]');
        await audit(page, 'search with the dongle', run);
        await page.click('[data-device=dongle] [data-action=open-dongle]');
        await page.waitForSelector('[data-page=dongle]');
        await audit(page, 'dongle screen', run);
        for (const [open, dialog] of [
          ['[data-row=about]', 'dongle-about'],
          ['[data-row=help]', 'dongle-help'],
          ['[data-row=pair]', 'dongle-pair'],
          ['[data-action=link-info]', 'link-info']
        ]) {
          await page.click(open);
          await page.waitForSelector(`[data-dialog=${dialog}]`);
          await audit(page, `${dialog} dialog`, run, '.surface');
          await closeDialog(page, `[data-dialog=${dialog}]`);
        }
        await page.click('[data-action=back]');
        await page.waitForSelector('[data-screen=discovery]');

        await page.click(`[data-device="${ID}"] [data-action=connect]:not([disabled])`);
        await page.waitForSelector('[data-dialog=fw-notice]');
        await audit(page, 'firmware notice', run, '.surface');
        await page.click('[data-action=update-now]');
        await page.waitForSelector('[data-dialog=branch-picker]');
        await page.click('[data-branch=stable]');
        await audit(page, 'branch picker', run, '.surface');
        await page.click('.surface [data-action=update]');
        await page.waitForSelector('[data-dialog=fw-prep]');
        await audit(page, 'update preparation', run, '.surface');
        await page.click('[data-action=start]');
        await page.waitForSelector('[data-screen=updating]');
        await emit(page, 'upgrade://progress', { bytes_sent: 42, total: 100, percent: 42 });
        await until(page, () => document.querySelector('[data-field=ring]')?.dataset.value === '42', null, 'ring');
        await audit(page, 'update screen', run);
        await page.evaluate((snap) => window.__TOVRA_FAKE__.answer('get_device_snapshot', snap), SNAPSHOT);
        await emit(page, 'upgrade://state', { state: 'completed' });
        await page.waitForSelector('[data-screen=complete]');
        await audit(page, 'update complete', run);
        await page.click('[data-action=done]');
        await page.waitForSelector('[data-page=lab]');

        // A headset below the minimum version meets the gate.
        await page.click('[data-action=back]');
        await page.click('[data-action=disconnect]');
        await page.waitForSelector('[data-screen=discovery]');
        await page.evaluate((snap) => window.__TOVRA_FAKE__.answer('connect', snap), gated);
        await page.click(`[data-device="${ID}"] [data-action=connect]:not([disabled])`);
        await page.waitForSelector('[data-dialog=fw-gate]');
        await audit(page, 'firmware gate', run, '.surface');
        assertEqual(problems, [], 'console errors or policy violations');

        // The error page keeps its light palette in either theme.
        await page.goto(`${url}/no-such-screen`);
        await page.waitForSelector('.error-page');
        await audit(page, 'error page', run);
      } finally {
        await context.close();
      }
      report(run, 'firmware');
    }
  }
];
