// Headless Chromium from Debian, driven by playwright-core. Playwright
// starts it with a fresh temporary profile (its own --user-data-dir) every
// time; nothing else is fetched or installed.
'use strict';

const { chromium } = require('playwright-core');

const executablePath = process.env.ZL_CHROMIUM || '/usr/bin/chromium';

const flags = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

function launchBrowser() {
  return chromium.launch({ executablePath, headless: true, args: flags });
}

const desktop = { viewport: { width: 1366, height: 860 }, deviceScaleFactor: 1 };
const phone = {
  viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true,
  userAgent: 'Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/140.0 Mobile Safari/537.36',
};

module.exports = { launchBrowser, desktop, phone, flags, executablePath };
