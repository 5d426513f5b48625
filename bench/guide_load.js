#!/usr/bin/env node
// Guide load time in headless Chromium against the real Zentrolink and
// simulator, with the digest login on as a real installation has it, as
// the end-to-end tests start them:
// - a cold load: a fresh browser context (no cache, no digest state) opens
//   the page at the terrestrial guide of today; the time is the page's own
//   clock from the start of navigation until every channel's day is laid
//   out and painted (goal: 600 ms or less);
// - a day switch: ◀/▶ between neighbouring days, from the click until the
//   day is painted, after the user has looked at the day for a moment, in
//   which the neighbouring days are fetched (goal: a median of 100 ms or
//   less);
// - the all-channels tab, for comparison.
//
// The painted frame is noticed in the page itself (a watcher set up before
// the page's own scripts): the test driver's own work, its injected script
// and its round trips, would otherwise run on the page's main thread and
// sit between the guide being ready and the frame that is timed. With
// --driver-wait the driver waits as before this watcher existed (for
// comparison with figures taken that way).
//
// Usage: node bench/guide_load.js [--runs N] [--look MS] [--cpu-slowdown N] [--driver-wait]
// (after `make e2e` installed the npm packages in tests/e2e).
// ZL_E2E_HTDOCS=folder times another copy of the pages (an older one, for a
// comparison). --cpu-slowdown has Chromium run the page's main thread N
// times slower (its own throttling), which stands in for a slow phone or a
// loaded machine: on a quiet fast one every goal is met with room, and the
// differences between two copies of the pages are lost in the noise.
'use strict';

const path = require('node:path');
const e2e = path.resolve(__dirname, '..', 'tests', 'e2e');
const { launchBrowser, desktop } = require(path.join(e2e, 'browser.js'));
const { startStack } = require(path.join(e2e, 'harness.js'));

function option(name, fallback, low, high) {
  const at = process.argv.indexOf(name);
  const value = at > 0 ? Number(process.argv[at + 1]) : fallback;
  return Math.min(high, Math.max(low, Number.isFinite(value) ? value : fallback));
}

const runs = option('--runs', 7, 1, 50);
// How long the user looks at a day before the next switch.
const lookMs = option('--look', 1000, 0, 10000);
const slowdown = option('--cpu-slowdown', 1, 1, 20);
const driverWait = process.argv.includes('--driver-wait');

function summary(name, values) {
  const sorted = [...values].sort((a, b) => a - b);
  const median = sorted[Math.floor(sorted.length / 2)];
  console.log(`${name}: median ${median} ms, min ${sorted[0]} ms, max ${sorted[sorted.length - 1]} ms (${values.length})`);
  return median;
}

// Runs in the page before its scripts: each time the guide turns ready,
// the page clock at the frame after it has been painted goes into
// window.benchPainted and a console message tells the driver. Only the
// guide's data-state is watched, not the page's code, so that an older copy
// of the pages (ZL_E2E_HTDOCS) is timed the same way.
function watchPainted() {
  window.benchPainted = [];
  const watch = () => {
    const view = document.querySelector('#view-guide');
    if (!view || window.benchWatching) return;
    window.benchWatching = true;
    new MutationObserver(() => {
      if (view.dataset.state !== 'ready') return;
      requestAnimationFrame(() => setTimeout(() => {
        window.benchPainted.push(performance.now());
        console.debug('bench:painted');
      }, 0));
    }).observe(view, { attributes: true, attributeFilter: ['data-state'] });
  };
  // "interactive" comes once the document is parsed, before its modules run.
  document.addEventListener('readystatechange', watch);
}

// The page clock at the frame after the guide was laid out, once `action`
// (a navigation or a click) has made it load.
async function paintedAfter(page, action) {
  if (driverWait) {
    await action();
    await page.locator('#view-guide[data-state="ready"]').waitFor();
    return page.evaluate(() => new Promise((resolve) => {
      requestAnimationFrame(() => setTimeout(() => resolve(performance.now()), 0));
    }));
  }
  const seen = await page.evaluate(() => (window.benchPainted || []).length).catch(() => 0);
  const painted = page.waitForEvent('console', { predicate: (message) => message.text() === 'bench:painted', timeout: 60000 });
  await action();
  await painted;
  return page.evaluate((index) => window.benchPainted[index], seen);
}

// A switch by a click, timed in the page: from the click event to the
// frame after the laid-out day was painted.
async function timedSwitch(page, selector) {
  await page.evaluate(() => {
    document.querySelector('#view-guide').dataset.state = 'loading';
    document.addEventListener('click', () => { window.benchClickAt = performance.now(); }, { capture: true, once: true });
  });
  const painted = await paintedAfter(page, () => page.click(selector));
  return Math.round(painted - await page.evaluate(() => window.benchClickAt));
}

(async () => {
  const stack = await startStack({ capacity: 2 });
  const browser = await launchBrowser();
  const cold = [];
  const coldDriver = [];
  const daySwitch = [];
  const allTab = [];
  let programmes = 0;
  try {
    for (let i = 0; i < runs; i++) {
      const context = await browser.newContext({ ...desktop, httpCredentials: stack.credentials });
      const page = await context.newPage();
      if (slowdown > 1) {
        const session = await context.newCDPSession(page);
        await session.send('Emulation.setCPUThrottlingRate', { rate: slowdown });
      }
      await page.addInitScript(watchPainted);
      const start = Date.now();
      const painted = await paintedAfter(page, () => page.goto(`${stack.base}#guide/0/0/grid`, { waitUntil: 'commit' }));
      coldDriver.push(Date.now() - start);
      cold.push(Math.round(painted));
      programmes = await page.locator('.ev').count();
      for (const selector of ['#guide-next', '#guide-next', '#guide-prev', '#guide-next']) {
        await page.waitForTimeout(lookMs);
        daySwitch.push(await timedSwitch(page, selector));
      }
      await page.waitForTimeout(lookMs);
      allTab.push(await timedSwitch(page, '#guide-tab-3'));
      await context.close();
    }
  } finally {
    await browser.close();
    await stack.stop();
  }
  console.log(`terrestrial guide of today: ${programmes} programmes; ${runs} cold loads, look ${lookMs} ms` +
    (slowdown > 1 ? `, CPU ${slowdown} times slower` : '') + (driverWait ? ', the driver waiting as before' : ''));
  summary('cold load, navigation to the painted guide (page clock)', cold);
  summary('  the same as the test driver sees it', coldDriver);
  summary('day switch, click to the painted day (page clock)', daySwitch);
  summary('all channels tab, click to painted', allTab);
})().catch((error) => {
  console.error(error);
  process.exit(1);
});
