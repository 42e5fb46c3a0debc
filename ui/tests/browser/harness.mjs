// Shared set-up of the browser tests: the server, Chromium, pages with the fake core,
// and the watch for console errors and policy violations.
import { chromium } from 'playwright-core';
import { spawn } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { startStaticServer } from './static-server.mjs';
import { installFakeCore } from './fake-core.mjs';

const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--disable-quic',
  '--no-first-run'
];

async function startAssetServer(exe) {
  const child = spawn(exe, [], { stdio: ['ignore', 'pipe', 'inherit'] });
  const url = await new Promise((resolve, reject) => {
    let buf = '';
    child.stdout.on('data', (d) => {
      buf += d;
      const m = buf.match(/http:\/\/127\.0\.0\.1:\d+/);
      if (m) resolve(m[0]);
    });
    child.on('exit', (code) => reject(new Error(`asset server exited with ${code}`)));
  });
  return { url, kind: 'asset server', close: () => child.kill() };
}

export async function startServer() {
  const exe = process.env.TOVRA_ASSET_SERVER;
  if (exe) {
    if (!existsSync(exe)) throw new Error(`asset server ${exe} is not built`);
    return startAssetServer(exe);
  }
  const root = process.env.TOVRA_UI_BUILD_DIR || new URL('../../build', import.meta.url).pathname;
  return { ...(await startStaticServer(root)), kind: 'static stand-in' };
}

/** The page's texts in one language as it assembles them: base, desktop, then the desktop overrides. */
export function texts(lang) {
  const layers = JSON.parse(readFileSync(new URL(`../../src/lib/i18n/tables/${lang}.json`, import.meta.url), 'utf8'));
  return { ...layers.base, ...layers.desktop, ...layers.overrides };
}

export function launchBrowser() {
  return chromium.launch({ executablePath: '/usr/lib/chromium/chromium', args: CHROMIUM_ARGS });
}

// Every toast the page shows is logged as it appears, as "<kind>: <text>": a toast lives 5 s of
// real time, which a loaded machine can spend between the step that raises it and the check that
// reads it.
function logToasts() {
  const seen = new WeakSet();
  window.__toastsSeen = [];
  new MutationObserver(() => {
    for (const t of document.querySelectorAll('.toast')) {
      const text = t.textContent.trim();
      if (seen.has(t) || !text) continue;
      seen.add(t);
      window.__toastsSeen.push(`${t.dataset.kind}: ${text}`);
    }
  }).observe(document, { childList: true, subtree: true, characterData: true });
}

/** The toasts the page has shown so far, oldest first, as "<kind>: <text>". */
export const toastsSeen = (page) => page.evaluate(() => window.__toastsSeen);

/** Waits until the page has shown `count` toasts in all; answers the log. */
export async function untilToasts(page, count, message = 'toast') {
  await until(page, (n) => window.__toastsSeen.length >= n, count, message);
  return toastsSeen(page);
}

const VIEWPORT = { width: 1024, height: 720 };

// One tab per browser, handed from test to test. A new tab starts a renderer process, which costs
// several CPU-seconds on a small machine (most of a short test's cost), while a tab that navigates
// again keeps its renderer. Between tests the tab is brought back to what a new context gives:
// its listeners, init scripts, routes and other pages gone, online, default viewport and media,
// and the origin's storage (local, session, IndexedDB, caches, cookies) cleared. A tab whose clock
// a test has taken over cannot be given back (the fake clock stays with its context), nor one a
// test still holds while it opens another: those tests get a new context of their own.
const tabs = new WeakMap();

async function newTab(browser, options) {
  const context = await browser.newContext({
    viewport: VIEWPORT,
    colorScheme: options.colorScheme ?? 'light',
    reducedMotion: options.reducedMotion ?? 'no-preference'
  });
  const page = await context.newPage();
  const tab = { browser, context, page, cdp: null, undo: [], busy: true, spent: false };
  for (const m of ['install', 'pauseAt', 'setFixedTime', 'setSystemTime', 'runFor', 'fastForward', 'resume']) {
    const own = page.clock[m].bind(page.clock);
    page.clock[m] = (...args) => {
      tab.spent = true;
      return own(...args);
    };
  }
  return tab;
}

async function takeTab(browser, baseUrl, options) {
  let kept = tabs.get(browser);
  if (kept && !kept.busy && (kept.spent || kept.page.isClosed())) {
    tabs.delete(browser);
    await kept.context.close().catch(() => {});
    kept = undefined;
  }
  if (kept && !kept.busy) {
    kept.busy = true;
    try {
      for (const undo of kept.undo.splice(0)) await undo();
      await kept.page.unrouteAll({ behavior: 'ignoreErrors' });
      await kept.context.unrouteAll({ behavior: 'ignoreErrors' });
      for (const other of kept.context.pages()) if (other !== kept.page) await other.close();
      await kept.context.setOffline(false);
      await kept.context.clearPermissions();
      await kept.page.goto('about:blank');
      kept.cdp ??= await kept.context.newCDPSession(kept.page);
      await kept.cdp.send('Storage.clearDataForOrigin', { origin: new URL(baseUrl).origin, storageTypes: 'all' });
      await kept.context.clearCookies();
      await kept.page.setViewportSize(VIEWPORT);
      await kept.page.emulateMedia({
        colorScheme: options.colorScheme ?? 'light',
        reducedMotion: options.reducedMotion ?? 'no-preference'
      });
      return kept;
    } catch {
      // A tab that cannot be brought back is dropped, not reused.
      tabs.delete(browser);
      await kept.context.close().catch(() => {});
      kept = undefined;
    }
  }
  const tab = await newTab(browser, options);
  if (kept)
    tab.own = true; // the kept tab is still in use: this one is the test's alone
  else tabs.set(browser, tab);
  return tab;
}

// What a test closes: its own context, or the kept tab handed back (its context stays open).
function handle(tab) {
  const close = async () => {
    if (tab.own || tab.spent) {
      if (tabs.get(tab.browser) === tab) tabs.delete(tab.browser);
      await tab.context.close();
    } else {
      tab.busy = false;
    }
  };
  return new Proxy(tab.context, {
    get(target, prop) {
      if (prop === 'close') return close;
      const v = Reflect.get(target, prop, target);
      return typeof v === 'function' ? v.bind(target) : v;
    }
  });
}

/**
 * Opens the page with the fake core and the given scenario (answers, failures, storage);
 * `problems` collects console errors, page errors and policy violations. `context.close()` ends
 * the test's use of the page.
 */
export async function openPage(browser, baseUrl, scenario = {}, options = {}) {
  const tab = await takeTab(browser, baseUrl, options);
  const { page } = tab;
  const problems = [];
  const listen = (event, fn) => {
    page.on(event, fn);
    tab.undo.push(async () => page.off(event, fn));
  };
  const inject = async (script, arg) => {
    const added = await page.addInitScript(script, arg);
    tab.undo.push(() => added.dispose());
  };
  listen('console', (m) => {
    if (m.type() === 'error') problems.push(`console: ${m.text()}`);
  });
  listen('pageerror', (e) => problems.push(`pageerror: ${e.message}`));
  await inject(logToasts);
  for (const script of options.initScripts ?? []) await inject(script);
  await inject(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      console.error(`policy violation: ${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  if (options.shell === false) {
    await inject((storage) => {
      if (sessionStorage.getItem('fake.seeded')) return;
      sessionStorage.setItem('fake.seeded', '1');
      for (const [k, v] of Object.entries(storage)) localStorage.setItem(k, v);
    }, scenario.storage ?? {});
  } else {
    await inject(installFakeCore, scenario);
  }
  const response = await page.goto(`${baseUrl}${options.path ?? '/'}`);
  return { page, context: handle(tab), problems, response };
}

/** Calls the fake core recorded for one command. */
export const callsOf = (page, cmd) => page.evaluate((c) => window.__TOVRA_FAKE__.callsOf(c), cmd);
export const emit = (page, event, payload = null) =>
  page.evaluate(([e, p]) => window.__TOVRA_FAKE__.emit(e, p), [event, payload]);

export function assert(cond, message) {
  if (!cond) throw new Error(message);
}

export function assertEqual(actual, expected, message) {
  const a = JSON.stringify(actual);
  const e = JSON.stringify(expected);
  if (a !== e) throw new Error(`${message}: expected ${e}, got ${a}`);
}

/**
 * The dialog's backdrop covers the whole window, and a click aimed at `behind` (an element of the
 * screen under the dialog, at a point outside the dialog's surface) leaves the dialog open.
 */
export async function assertCoversWindow(page, dialog, behind) {
  const box = await page.$eval(dialog, (el) => {
    const r = el.closest('.scrim').getBoundingClientRect();
    return [r.x, r.y, r.width, r.height];
  });
  const { width, height } = page.viewportSize();
  assertEqual(box, [0, 0, width, height], `${dialog}: backdrop box`);
  const point = await page.evaluate(
    ([d, b]) => {
      const s = document.querySelector(d).closest('.surface').getBoundingClientRect();
      const r = document.querySelector(b).getBoundingClientRect();
      const y = (r.top + r.bottom) / 2;
      for (const x of [r.left + 4, r.right - 4, (r.left + r.right) / 2])
        if (x < s.left || x > s.right || y < s.top || y > s.bottom) return [x, y];
      return null;
    },
    [dialog, behind]
  );
  assert(point, `${behind} lies wholly under the dialog`);
  await page.mouse.click(point[0], point[1]);
  await settle(page);
  assertEqual(await page.locator(dialog).count(), 1, `${dialog} after a click aimed at ${behind}`);
}

/** Polls until `fn` gives a truthy value in the page. */
export async function until(page, fn, arg, message) {
  try {
    // Generous: a condition that holds ends the wait at once, and CI machines can be loaded.
    await page.waitForFunction(fn, arg, { timeout: 20000 });
  } catch {
    throw new Error(`timed out: ${message}`);
  }
}

// Lets the page finish what it does in reaction to the test's last step: every answer the fake
// core owes has been given, and a frame has been drawn after it without a new call (the page's
// reaction to an answer may ask again). Checks that something did not happen run after it.
export async function settle(page) {
  await page.evaluate(async () => {
    const fake = window.__TOVRA_FAKE__;
    for (;;) {
      while (fake && fake.pending() > 0) {
        await new Promise((r) => requestAnimationFrame(() => r()));
      }
      await new Promise((r) => requestAnimationFrame(() => r()));
      if (!fake || fake.pending() === 0) return;
    }
  });
}

// Before a screenshot: the fonts are loaded and every animation with an end has ended.
export async function still(page) {
  await page.evaluate(async () => {
    await document.fonts.ready;
    const finite = document.getAnimations().filter((a) => a.effect?.getComputedTiming().endTime !== Infinity);
    await Promise.all(finite.map((a) => a.finished.catch(() => {})));
  });
  await settle(page);
}

// Where the focus is, as a test names it, and whether that is a control of the dialog at `dialog`
// (an element inside its surface, not the surface itself).
const focusOn = (page, dialog) =>
  page.evaluate((d) => {
    const surface = document.querySelector(d)?.closest('.surface');
    const a = document.activeElement;
    const name =
      a === document.body
        ? 'the body'
        : `${a.tagName.toLowerCase()} ${a.dataset.action ?? a.dataset.branch ?? a.dataset.field ?? a.textContent.trim().slice(0, 30)}`;
    return { inside: !!surface && a !== surface && surface.contains(a), name };
  }, dialog);

/**
 * The open dialog at `dialog` holds the keyboard: from the control focused on opening, `presses`
 * Tabs and then as many Shift+Tabs stay on the dialog's own controls, pass each of them, and end
 * on the control they began with.
 */
export async function assertHoldsKeyboard(page, dialog, presses = 7) {
  const start = await focusOn(page, dialog);
  assert(start.inside, `${dialog}: on opening the focus is on ${start.name}`);
  await page.evaluate(() => (window.__focusStart = document.activeElement));
  const walked = [];
  for (const key of [...Array(presses).fill('Tab'), ...Array(presses).fill('Shift+Tab')]) {
    await page.keyboard.press(key);
    const at = await focusOn(page, dialog);
    assert(at.inside, `${dialog}: ${key} no. ${walked.length + 1} took the focus to ${at.name} (walked ${walked})`);
    walked.push(at.name);
  }
  const buttons = await page.$eval(
    dialog,
    (d) => d.closest('.surface').querySelectorAll('button:not(:disabled)').length
  );
  assert(new Set(walked).size >= Math.min(buttons, 2), `${dialog}: Tab stayed on one control of ${buttons}`);
  assert(
    await page.evaluate(() => document.activeElement === window.__focusStart),
    `${dialog}: the walk back ended elsewhere (walked ${walked})`
  );
}

/** What the window shows behind any dialog: screens, pages and the selected tab. */
export const screenBehind = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll('[data-screen], [data-page], [role=tab][aria-selected=true]')]
      .filter((e) => !e.closest('.dialog-layer'))
      .map((e) => e.dataset.screen ?? e.dataset.page ?? e.dataset.section)
      .join(' ')
  );
