// Runs the browser tests against the built page: `node tests/browser/run.mjs [filter]`.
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

const filter = process.argv[2];
const tests = [
  ...pageTests,
  ...screenshotTests,
  ...headsetTests,
  ...dongleTests,
  ...contrastTests,
  ...sweeperTests,
  ...soundscapeTests,
  ...firmwareTests,
  ...settingsTests
].filter((t) => !filter || t.name.includes(filter));

const server = await startServer();
const browser = await launchBrowser();
console.log(`page served by the ${server.kind} at ${server.url}`);
let passed = 0;
let failed = 0;
for (const t of tests) {
  try {
    await t.run({ browser, url: server.url });
    passed++;
    console.log(`ok   ${t.name}`);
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
