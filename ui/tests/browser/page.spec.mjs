import { openPage, assert, assertEqual } from './harness.mjs';

export default [
  {
    name: 'page loads under its policy without errors',
    async run({ browser, url }) {
      const { page, context, problems } = await openPage(browser, url);
      await page.waitForSelector('h1');
      await page.waitForTimeout(300);
      assertEqual(problems, [], 'problems');
      await context.close();
    }
  }
];
