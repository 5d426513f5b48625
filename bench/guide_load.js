#!/usr/bin/env node
// Guide load time: from opening the page at the terrestrial guide of today
// until every channel's day is laid out, in headless Chromium against the
// real Zentrolink and simulator (digest on), as the end-to-end tests start
// them. Also the time to switch to the next day and to the all-channels tab.
// The goal is one day of all terrestrial channels within a second.
//
// Usage: node bench/guide_load.js [--runs N]   (after `make e2e` installed
// the npm packages in tests/e2e)
'use strict';

const path = require('node:path');
const e2e = path.resolve(__dirname, '..', 'tests', 'e2e');
const { launchBrowser, desktop } = require(path.join(e2e, 'browser.js'));
const { startStack } = require(path.join(e2e, 'harness.js'));

const runsArg = process.argv.indexOf('--runs');
const runs = Math.min(50, Math.max(1, runsArg > 0 ? Number(process.argv[runsArg + 1]) : 7));

function summary(name, values) {
  const sorted = [...values].sort((a, b) => a - b);
  const median = sorted[Math.floor(sorted.length / 2)];
  console.log(`${name}: median ${median} ms, min ${sorted[0]} ms, max ${sorted[sorted.length - 1]} ms (${values.length} runs)`);
}

async function timed(page, action) {
  const start = Date.now();
  await action();
  await page.locator('#view-guide[data-state="ready"]').waitFor();
  return Date.now() - start;
}

(async () => {
  const stack = await startStack({ capacity: 2 });
  const browser = await launchBrowser();
  const open = [];
  const nextDay = [];
  const allTab = [];
  const fetchMs = [];
  const renderMs = [];
  const pageMs = [];
  let programmes = 0;
  try {
    for (let i = 0; i < runs; i++) {
      const context = await browser.newContext({ ...desktop, ...(stack.credentials ? { httpCredentials: stack.credentials } : {}) });
      const page = await context.newPage();
      // The page itself is fetched once so that the figure is the guide's.
      await page.goto(`${stack.base}#search`);
      await page.locator('#search-keyword').waitFor();
      open.push(await timed(page, () => page.evaluate(() => { location.hash = '#guide/0/0'; })));
      programmes = await page.locator('.ev').count();
      const split = await page.evaluate(() => ({ ...document.querySelector('#view-guide').dataset }));
      fetchMs.push(Number(split.fetchMs));
      renderMs.push(Number(split.renderMs));
      pageMs.push(Number(split.totalMs));
      nextDay.push(await timed(page, async () => {
        await page.evaluate(() => { document.querySelector('#view-guide').dataset.state = 'loading'; });
        await page.click('#guide-next');
      }));
      allTab.push(await timed(page, async () => {
        await page.evaluate(() => { document.querySelector('#view-guide').dataset.state = 'loading'; });
        await page.click('#guide-tab-3');
      }));
      await context.close();
    }
  } finally {
    await browser.close();
    await stack.stop();
  }
  console.log(`terrestrial guide of today: ${programmes} programmes`);
  summary('open the terrestrial guide (as the test driver sees it)', open);
  summary('  in the page, from the request to the laid-out grid', pageMs);
  summary('  of which the answers', fetchMs);
  summary('  of which laying out', renderMs);
  summary('next day', nextDay);
  summary('all channels tab', allTab);
})().catch((error) => {
  console.error(error);
  process.exit(1);
});
