// Shared set-up of the browser tests: the server, Chromium, pages with the fake core,
// and the watch for console errors and policy violations.
import { chromium } from 'playwright-core';
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { startStaticServer } from './static-server.mjs';
import { installFakeCore } from './fake-core.mjs';

const CHROMIUM_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--disable-quic', '--no-first-run'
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
  return { url, close: () => child.kill() };
}

export async function startServer() {
  const exe = process.env.TOVRA_ASSET_SERVER;
  if (exe && existsSync(exe)) return startAssetServer(exe);
  const root = process.env.TOVRA_UI_BUILD_DIR || new URL('../../build', import.meta.url).pathname;
  return startStaticServer(root);
}

export function launchBrowser() {
  return chromium.launch({ executablePath: '/usr/lib/chromium/chromium', args: CHROMIUM_ARGS });
}

/** Opens the page with the fake core and the given scenario; collects every problem. */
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
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      console.error(`policy violation: ${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  if (options.shell !== false) {
    if (options.clock) await page.clock.install();
    await page.addInitScript(installFakeCore, scenario);
  } else if (scenario.storage) {
    await page.addInitScript((s) => {
      for (const [k, v] of Object.entries(s)) localStorage.setItem(k, v);
    }, scenario.storage);
  }
  await page.goto(`${baseUrl}${options.path ?? '/'}`);
  return { page, context, problems };
}

export function assert(cond, message) {
  if (!cond) throw new Error(message);
}

export function assertEqual(actual, expected, message) {
  const a = JSON.stringify(actual);
  const e = JSON.stringify(expected);
  if (a !== e) throw new Error(`${message}: expected ${e}, got ${a}`);
}
