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

/**
 * Opens the page with the fake core and the given scenario (answers, failures, storage);
 * `problems` collects console errors, page errors and policy violations.
 */
export async function openPage(browser, baseUrl, scenario = {}, options = {}) {
  const context = await browser.newContext({
    viewport: { width: 1024, height: 720 },
    colorScheme: options.colorScheme ?? 'light',
    reducedMotion: options.reducedMotion ?? 'no-preference'
  });
  const page = await context.newPage();
  const problems = [];
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push(`console: ${m.text()}`);
  });
  page.on('pageerror', (e) => problems.push(`pageerror: ${e.message}`));
  await page.addInitScript(logToasts);
  for (const script of options.initScripts ?? []) await page.addInitScript(script);
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      console.error(`policy violation: ${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  if (options.shell === false) {
    await page.addInitScript((storage) => {
      if (sessionStorage.getItem('fake.seeded')) return;
      sessionStorage.setItem('fake.seeded', '1');
      for (const [k, v] of Object.entries(storage)) localStorage.setItem(k, v);
    }, scenario.storage ?? {});
  } else {
    await page.addInitScript(installFakeCore, scenario);
  }
  const response = await page.goto(`${baseUrl}${options.path ?? '/'}`);
  return { page, context, problems, response };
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
