// Runs the browser tests against the built page: `node tests/browser/run.mjs [filter]`, or one
// file's tests with `--group <name>` (page, headset, dongle, ...), as CTest runs them side by side.
import { startServer, launchBrowser } from './harness.mjs';
import pageTests from './page.test.mjs';
import screenshotTests from './screenshots.test.mjs';
import headsetTests from './headset.test.mjs';
import dongleTests from './dongle.test.mjs';
import contrastTests from './contrast.test.mjs';
import sweeperTests from './sweeper.test.mjs';
import firmwareTests from './firmware.test.mjs';
import soundscapeTests from './soundscape.test.mjs';
import settingsTests from './settings.test.mjs';
import updateTests from './update.test.mjs';
import dialogTests from './dialogs.test.mjs';

const groups = {
  page: pageTests,
  screenshots: screenshotTests,
  headset: headsetTests,
  dongle: dongleTests,
  contrast: contrastTests,
  sweeper: sweeperTests,
  soundscape: soundscapeTests,
  firmware: firmwareTests,
  settings: settingsTests,
  update: updateTests,
  dialogs: dialogTests
};
const args = process.argv.slice(2);
let chosen = Object.values(groups).flat();
if (args[0] === '--group') {
  if (!groups[args[1]]) {
    console.error(`no browser test group "${args[1]}"; groups: ${Object.keys(groups).join(', ')}`);
    process.exit(2);
  }
  chosen = groups[args[1]];
  args.splice(0, 2);
}
const filter = args[0];
const tests = chosen.filter((t) => !filter || t.name.includes(filter));
if (tests.length === 0) {
  console.error('no browser test matches');
  process.exit(2);
}

const server = await startServer();
const browser = await launchBrowser();
console.log(`page served by the ${server.kind} at ${server.url}`);
let passed = 0;
let failed = 0;
for (const t of tests) {
  const start = performance.now();
  try {
    await t.run({ browser, url: server.url });
    passed++;
    // The time of each test shows where a group's time goes as the suite grows.
    console.log(`ok   ${t.name} (${((performance.now() - start) / 1000).toFixed(1)} s)`);
  } catch (e) {
    failed++;
    console.log(
      `FAIL ${t.name}\n     ${String(e.stack || e)
        .split('\n')
        .join('\n     ')}`
    );
  }
}
await browser.close();
server.close();
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
