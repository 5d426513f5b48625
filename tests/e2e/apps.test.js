// 他のアプリで見る in headless Chromium, desktop and phone: the addresses
// carry the player key and work without a login, the copy buttons copy
// them, and replacing the key (under the one-time ticket) says what stops
// working, then shows new addresses while the old ones are refused.
'use strict';

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { launchBrowser, desktop, phone } = require('./browser.js');
const { startStack } = require('./harness.js');

let stack;
let browser;
const pageErrors = [];

async function openPage(options) {
  const context = await browser.newContext({ ...options, locale: 'ja-JP', httpCredentials: stack.credentials });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: stack.base.replace(/\/$/, '') });
  const page = await context.newPage();
  page.on('pageerror', (error) => pageErrors.push(error.message));
  await page.goto(stack.base + '#today');
  return page;
}

async function openDialog(page) {
  await page.getByRole('button', { name: '他のアプリで見る' }).click();
  const dialog = page.getByRole('dialog', { name: '他のアプリで見る' });
  await dialog.waitFor();
  // The addresses arrive with the key.
  await page.waitForFunction(() => /key=[0-9a-f]{32}$/.test(document.querySelector('#apps-playlist').value));
  return dialog;
}

// Status and body of a request made without any login, as a player makes it.
async function plain(url) {
  const response = await fetch(url);
  return { status: response.status, text: await response.text() };
}

describe('他のアプリで見る', () => {
  before(async () => {
    stack = await startStack();
    browser = await launchBrowser();
  });

  after(async () => {
    if (browser) await browser.close();
    if (stack) await stack.stop();
  });

  it('shows the addresses with the key, working without a login, and copies them', async () => {
    const page = await openPage(desktop);
    const dialog = await openDialog(page);
    const value = (name) => page.inputValue(`#apps-${name}`);
    const playlist = await value('playlist');
    const key = playlist.match(/key=([0-9a-f]{32})$/)[1];
    assert.equal(playlist, `${stack.base}iptv/channels.m3u8?key=${key}`);
    assert.equal(await value('guide'), `${stack.base}iptv/guide.xml?key=${key}`);
    assert.equal(await value('device'), `${stack.base}iptv/key/${key}/`);
    assert.equal(await value('vlc'), `vlc "${playlist}"`);
    assert.equal(await value('mpv'), `mpv "${playlist}"`);

    const list = await plain(playlist);
    assert.equal(list.status, 200);
    assert.match(list.text, /^#EXTM3U x-tvg-url="/);
    assert.ok(list.text.includes(`&key=${key}\n`));
    assert.equal((await plain(await value('guide'))).status, 200);
    const device = JSON.parse((await plain((await value('device')) + 'discover.json')).text);
    assert.equal(device.BaseURL, `${stack.base}iptv/key/${key}`);
    assert.equal((await plain(`${stack.base}iptv/channels.m3u8`)).status, 401);

    await dialog.getByRole('button', { name: 'チャンネル一覧（M3U）をコピー' }).click();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), playlist);
    await page.getByText('チャンネル一覧（M3U）をコピーしました').waitFor();
    await dialog.getByRole('button', { name: 'mpvをコピー' }).click();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), `mpv "${playlist}"`);
    await page.context().close();
  });

  it('replaces the key after saying what stops working', async () => {
    const page = await openPage(desktop);
    const dialog = await openDialog(page);
    const old = await page.inputValue('#apps-playlist');
    await dialog.getByRole('button', { name: 'キーを作り直す…' }).click();
    const warning = dialog.getByRole('group');
    await warning.waitFor();
    assert.match(await warning.innerText(), /今のキーの入ったアドレスはすべて使えなくなります/);
    assert.match(await warning.innerText(), /ストリームも止まります/);
    // やめる changes nothing.
    await warning.getByRole('button', { name: 'やめる' }).click();
    assert.equal(await warning.isVisible(), false);
    assert.equal((await plain(old)).status, 200);

    await dialog.getByRole('button', { name: 'キーを作り直す…' }).click();
    await warning.getByRole('button', { name: '作り直す' }).click();
    await page.getByText('キーを作り直しました').waitFor();
    await page.waitForFunction((before) => document.querySelector('#apps-playlist').value !== before, old);
    const fresh = await page.inputValue('#apps-playlist');
    assert.match(fresh, /key=[0-9a-f]{32}$/);
    assert.equal((await plain(old)).status, 401);
    assert.equal((await plain(fresh)).status, 200);
    assert.equal(await page.inputValue('#apps-vlc'), `vlc "${fresh}"`);
    await page.context().close();
  });

  it('fits the phone', async () => {
    const page = await openPage(phone);
    const open = page.getByRole('button', { name: '他のアプリで見る' });
    assert.ok(await open.isVisible());
    const box = await open.boundingBox();
    assert.ok(box.height >= 44, `a touch target of ${box.height}px`);
    const dialog = await openDialog(page);
    const fits = await page.evaluate(() => {
      const node = document.querySelector('#apps-dialog');
      const rect = node.getBoundingClientRect();
      return node.scrollWidth <= node.clientWidth + 1 && rect.right <= window.innerWidth + 1 && rect.left >= -1;
    });
    assert.ok(fits, 'the dialog scrolls sideways or leaves the screen');
    const copy = await dialog.getByRole('button', { name: '番組表（XMLTV）をコピー' }).boundingBox();
    assert.ok(copy.height >= 44, `a copy button of ${copy.height}px`);
    await page.context().close();
    assert.deepEqual(pageErrors, []);
  });
});
