// The web front end in headless Chromium against the real Zentrolink and
// the Korvane simulator, with digest authentication on (playwright's
// httpCredentials answer the browser's own digest challenge).
// The tests share one stack and run in order: later ones build on the
// reservations that earlier ones made, and the last ones stop Korvane.
'use strict';

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { launchBrowser, desktop, phone } = require('./browser.js');
const { startStack, repo } = require('./harness.js');
const { openView, viewReady } = require('./page_api.js');

const artifacts = path.join(repo, 'build', 'artifacts');
const terrestrialChannels = ['ミナト総合', 'ミナト教育', '東都テレビ', 'さくら放送', 'あおばＴＶ', 'テレビみやこ', 'ひかりチャンネル'];

let stack;
let browser;
let context;
let page;
const pageErrors = [];

async function openPage(options) {
  const ctx = await browser.newContext({
    ...options, locale: 'ja-JP', ...(stack.credentials ? { httpCredentials: stack.credentials } : {}),
  });
  const p = await ctx.newPage();
  p.on('pageerror', (error) => pageErrors.push(error.message));
  p.on('dialog', (dialog) => dialog.accept());
  return { ctx, p };
}

function go(hash, p = page) {
  return openView(p, stack.base, hash);
}

function waitReady(view, p = page) {
  return viewReady(p, view);
}

async function openGuide(mode, day, p = page) {
  await go(`guide/${mode}/${day}`, p);
  await waitReady('guide', p);
}

async function toast(text) {
  await page.locator('#toast', { hasText: text }).waitFor();
  let shown = await page.locator('#toast').textContent();
  await page.evaluate(() => { document.querySelector('#toast').hidden = true; });
  // A failure carries the page's error messages into the assertion's text.
  if (!(await page.locator('#toast.ok').count())) shown += ` [${await page.locator('#messages').textContent()}]`;
  return shown;
}

// Programme boxes of the shown guide: {sid, eid, start, end, title, column}.
function guideBoxes() {
  return page.$$eval('.ch-col', (columns) => columns.flatMap((column, index) =>
    Array.from(column.querySelectorAll('.ev'), (box) => ({
      sid: Number(box.dataset.sid), eid: Number(box.dataset.eid), start: Number(box.dataset.start),
      end: Number(box.dataset.end), title: box.querySelector('.ev-title').textContent, column: index,
    }))));
}

function box(event) {
  return page.locator(`.ev[data-sid="${event.sid}"][data-eid="${event.eid}"]`).first();
}

async function reserveFromGuide(event) {
  await box(event).click();
  const dialog = page.locator('#event-dialog');
  await dialog.locator('button', { hasText: 'この番組を予約する' }).click();
  const shown = await toast('予約しました');
  assert.match(shown, /予約しました/);
  await dialog.locator('button', { hasText: '予約を取り消す' }).waitFor();
  await dialog.locator('button', { hasText: '閉じる' }).click();
}

async function reservationRows() {
  await go('reservations');
  await waitReady('reservations');
  return page.$$eval('#rsv-body tr', (rows) => rows.map((row) => ({
    id: Number(row.dataset.id), sid: Number(row.dataset.sid), eid: Number(row.dataset.eid), mark: row.dataset.mark,
    title: row.querySelector('th.title span').textContent,
    // A conflict is told in its overlap's block at the top of the list.
    note: document.querySelector(`#rsv-conflicts .member[data-id="${row.dataset.id}"]`)?.closest('.conflict-block')?.textContent || '',
  })));
}

async function shoot(name, p = page) {
  fs.mkdirSync(artifacts, { recursive: true });
  await p.screenshot({ path: path.join(artifacts, `e2e-${name}.png`) });
}

describe('front end against Zentrolink and korvane-sim', () => {
  before(async () => {
    stack = await startStack({ capacity: 0 });
    browser = await launchBrowser();
    ({ ctx: context, p: page } = await openPage(desktop));
  });

  after(async () => {
    if (browser) await browser.close();
    if (stack) await stack.stop();
  });

  it('shows the terrestrial guide with the demo channels, their programmes and the current time', async () => {
    await openGuide(0, 0);
    const names = await page.$$eval('.ch-head .ch-name', (nodes) => nodes.map((n) => n.textContent));
    assert.deepEqual(names, terrestrialChannels);
    const boxes = await guideBoxes();
    assert.ok(boxes.length > 7 * 20, `only ${boxes.length} programmes`);
    for (let column = 0; column < names.length; column++) {
      assert.ok(boxes.some((b) => b.column === column), `no programmes in column ${names[column]}`);
    }
    // Services of one channel share its column: ミナト教育 has three.
    await page.locator('#guide-ch-1 .ch-lane', { hasText: 'ミナト教育２' }).waitFor();
    assert.ok(await page.locator('#guide-now-line').isVisible());
    const legend = await page.$$eval('.legend-list li', (items) => items.map((i) => i.textContent));
    assert.ok(legend.includes('ドラマ') && legend.includes('アニメ・特撮'));
    await page.locator('#guide-tab-1').click();
    await page.locator('#guide-tab-1[aria-selected="true"]').waitFor();
    await waitReady('guide');
    await page.locator('.ch-head', { hasText: 'ＢＳミナト１' }).waitFor();
    assert.ok((await guideBoxes()).length > 0);
  });

  it('moves between programmes with the arrow keys and opens one with Enter', async () => {
    await openGuide(0, 1);
    const current = page.locator('.ev[tabindex="0"]');
    assert.equal(await current.count(), 1, 'one programme is in the tab order');
    await current.focus();
    const first = await current.getAttribute('data-eid');
    await page.keyboard.press('ArrowDown');
    const below = await page.evaluate(() => document.activeElement.dataset.eid);
    assert.notEqual(below, first);
    await page.keyboard.press('ArrowRight');
    const column = await page.evaluate(() => document.activeElement.closest('.ch-col').dataset.index);
    assert.equal(column, '1');
    const title = await page.evaluate(() => document.activeElement.querySelector('.ev-title').textContent);
    await page.keyboard.press('Enter');
    await page.locator('#event-dialog .facts').waitFor();
    assert.equal(await page.locator('#event-dialog-title').textContent(), title);
    await page.keyboard.press('Escape');
    await page.locator('#event-dialog').waitFor({ state: 'hidden' });
    assert.equal(await page.evaluate(() => document.activeElement.querySelector('.ev-title').textContent), title,
      'closing the detail gives the focus back');
  });

  it('shows a title holding markup as text, in the guide, the detail and the search', async () => {
    const { markupEvent } = stack.fixture;
    await openGuide(0, 0);
    if (await box(markupEvent).count() === 0) await openGuide(0, 1);
    const title = box(markupEvent).locator('.ev-title');
    assert.equal(await title.textContent(), markupEvent.title);
    assert.equal(await box(markupEvent).locator('b, i').count(), 0);
    await box(markupEvent).click();
    const heading = page.locator('#event-dialog-title');
    await page.locator('#event-dialog .facts').waitFor();
    assert.equal(await heading.textContent(), markupEvent.title);
    assert.equal(await page.locator('#event-dialog b, #event-dialog i').count(), 0);
    await page.keyboard.press('Escape');
    await go('search');
    await page.fill('#search-keyword', '太字');
    await page.selectOption('#search-sid', '131071');
    await page.click('#search-form button[type=submit]');
    await waitReady('search');
    const found = page.locator('#search-results .result .title', { hasText: '<b>太字</b>' });
    if (markupEvent.start > Date.now() / 1000 + 60) {
      await found.waitFor();
      assert.equal(await page.locator('#search-results b').count(), 0);
    }
  });

  it('reserves a programme from its detail and lists it marked ○', async () => {
    await openGuide(0, 1);
    const boxes = await guideBoxes();
    const event = boxes.find((b) => b.column === 4 && new Date(b.start * 1000).getHours() === 12) ||
      boxes.find((b) => b.column === 4);
    await reserveFromGuide(event);
    assert.equal(await box(event).locator('.ev-mark').count(), 1, 'the guide marks the reservation');
    const rows = await reservationRows();
    const row = rows.find((r) => r.sid === event.sid && r.eid === event.eid);
    assert.ok(row, `no reservation of ${event.title}`);
    assert.equal(row.mark, '○');
  });

  it('shows a neighbouring day built before a reservation changed as it is after the change', async () => {
    // The guide builds the next day's grid while today is looked at; a
    // change made meanwhile (here from the list, in the same page) must not
    // leave that grid's marks as they were.
    await openGuide(0, 1);
    const boxes = await guideBoxes();
    const event = boxes.find((b) => b.column === 5 && new Date(b.start * 1000).getHours() === 20) ||
      boxes.find((b) => b.column === 5);
    await reserveFromGuide(event);
    await openGuide(0, 0);
    await page.waitForTimeout(1500);
    await page.click('.views a[data-view="reservations"]');
    await waitReady('reservations');
    const row = `#rsv-body tr[data-sid="${event.sid}"][data-eid="${event.eid}"]`;
    await page.locator(`${row} button`, { hasText: '無効にする' }).click();
    assert.match(await toast('無効にしました'), /無効にしました/);
    // The next day's requests are held from here on: the grid built
    // before the change is then all the page could show at once.
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    const nextDay = /\/api\/eventList\?.*\bday=1\b/;
    await page.route(nextDay, async (route) => { await held; await route.continue(); });
    await page.click('.views a[data-view="guide"]');
    await page.locator('#view-guide:not([hidden])').waitFor();
    await waitReady('guide');
    assert.equal(await page.inputValue('#guide-day'), '0');
    await page.click('#guide-next');
    release();
    await waitReady('guide');
    await page.unroute(nextDay);
    assert.equal(await page.inputValue('#guide-day'), '1');
    assert.equal(await box(event).locator('.ev-mark [aria-hidden]').textContent(), '無', 'the day shows the change');
    assert.ok(await box(event).evaluate((node) => node.classList.contains('rsv-off')));
    // Back to the list as the later tests expect it.
    await page.click('.views a[data-view="reservations"]');
    await waitReady('reservations');
    await page.locator(`${row} button`, { hasText: '削除' }).click();
    assert.match(await toast('削除しました'), /削除しました/);
    await page.locator(row).waitFor({ state: 'detached' });
  });

  it('marks the third of three overlapping terrestrial reservations × and names the other two', async () => {
    await openGuide(0, 2);
    const boxes = await guideBoxes();
    // Three channels' programmes that all run at 21:00 of that day.
    const at = boxes.find((b) => new Date(b.start * 1000).getHours() === 21).start;
    const overlapping = [];
    for (const b of boxes.filter((b) => b.start <= at && b.end > at + 60)) {
      if (!overlapping.some((o) => o.column === b.column)) overlapping.push(b);
    }
    assert.ok(overlapping.length >= 3);
    const chosen = overlapping.slice(0, 3);
    for (const event of chosen) await reserveFromGuide(event);
    const rows = (await reservationRows()).filter((r) => chosen.some((c) => c.sid === r.sid && c.eid === r.eid));
    assert.deepEqual(rows.map((r) => r.mark), ['○', '○', '×']);
    for (const other of rows.slice(0, 2)) assert.ok(rows[2].note.includes(other.title), rows[2].note);
    await shoot('reservations-desktop');
    const { ctx, p } = await openPage(phone);
    await go('reservations', p);
    await waitReady('reservations', p);
    await shoot('reservations-phone', p);
    await ctx.close();
  });

  it('disabling a reservation marks it ― and frees its tuner; delete removes it', async () => {
    let rows = await reservationRows();
    const conflict = rows.find((r) => r.mark === '×');
    const first = rows[rows.indexOf(conflict) - 2];
    await page.locator(`#rsv-body tr[data-id="${first.id}"] button`, { hasText: '無効にする' }).click();
    assert.match(await toast('無効にしました'), /無効にしました/);
    await page.locator(`#rsv-body tr[data-id="${first.id}"][data-mark="―"]`).waitFor();
    rows = await reservationRows();
    assert.equal(rows.find((r) => r.id === first.id).mark, '―');
    assert.equal(rows.find((r) => r.id === conflict.id).mark, '○');
    await page.locator(`#rsv-body tr[data-id="${first.id}"] button`, { hasText: '有効にする' }).waitFor();
    // Selected and priority are changed in place.
    const other = `#rsv-body tr[data-id="${conflict.id}"]`;
    await page.locator(`${other} td.selected input`).uncheck();
    assert.match(await toast('選択を外しました'), /選択を外しました/);
    await page.locator(`${other} td.priority select`).selectOption('5');
    assert.match(await toast('優先度を5にしました'), /優先度を5にしました/);
    await reservationRows();
    assert.equal(await page.locator(`${other} td.selected input`).isChecked(), false);
    assert.equal(await page.inputValue(`${other} td.priority select`), '5');
    await page.locator(`#rsv-body tr[data-id="${first.id}"] button`, { hasText: '削除' }).click();
    assert.match(await toast('削除しました'), /削除しました/);
    await page.locator(`#rsv-body tr[data-id="${first.id}"]`).waitFor({ state: 'detached' });
    rows = await reservationRows();
    assert.ok(!rows.some((r) => r.id === first.id));
  });

  it('makes a time reservation from the form', async () => {
    await go('reservations');
    await waitReady('reservations');
    await page.click('#rsv-add');
    const begin = new Date(Date.now() + 4 * 86400 * 1000);
    begin.setHours(3, 0, 0, 0);
    const pad = (n) => String(n).padStart(2, '0');
    await page.selectOption('#time-sid', '1056');
    await page.fill('#time-begin', `${begin.getFullYear()}-${pad(begin.getMonth() + 1)}-${pad(begin.getDate())}T03:00`);
    await page.fill('#time-length', '45');
    await page.fill('#time-title', 'E2E 深夜枠');
    await page.check('#time-repeat');
    await page.click('#time-submit');
    assert.match(await toast('時間指定で予約しました'), /時間指定で予約しました/);
    // ASCII in a title is stored in its full-width form.
    const row = page.locator('#rsv-body tr', { hasText: 'Ｅ２Ｅ 深夜枠' });
    await row.waitFor();
    assert.equal(await row.getAttribute('data-mark'), '○');
    assert.match(await row.textContent(), /時間指定・繰り返し/);
    assert.match(await row.textContent(), /あおばＴＶ/);
    // A time reservation can be changed with the same form.
    await row.locator('button', { hasText: '編集' }).click();
    assert.equal(await page.inputValue('#time-title'), 'Ｅ２Ｅ 深夜枠');
    await page.fill('#time-length', '90');
    await page.click('#time-submit');
    assert.match(await toast('予約を変更しました'), /予約を変更しました/);
    await page.locator('#rsv-body tr', { hasText: '1時間30分' }).filter({ hasText: 'Ｅ２Ｅ' }).waitFor();
  });

  it('leaves titles with an excluded word out of a search', async () => {
    const search = async (keyword) => {
      await go('search');
      await page.fill('#search-keyword', keyword);
      await page.selectOption('#search-sid', '131071');
      await page.click('#search-form button[type=submit]');
      await waitReady('search');
      return page.$$eval('#search-results .result .title', (nodes) => nodes.map((n) => n.textContent));
    };
    const all = await search('ニュース');
    assert.ok(all.some((t) => t.includes('気象')), 'some news titles mention 気象');
    const some = await search('ニュース -気象');
    assert.ok(some.length > 0);
    assert.ok(some.every((t) => t.includes('ニュース') && !t.includes('気象')), some.join('\n'));
    await shoot('search-desktop');
    const { ctx, p } = await openPage(phone);
    await go('search', p);
    await p.fill('#search-keyword', 'ニュース -気象');
    await p.click('#search-form button[type=submit]');
    await waitReady('search', p);
    await shoot('search-phone', p);
    await ctx.close();
  });

  it('reserves from a search result and shows its reservation count', async () => {
    await go('search');
    await page.fill('#search-keyword', 'うたの広場');
    await page.selectOption('#search-sid', '131071');
    await page.click('#search-form button[type=submit]');
    await waitReady('search');
    const result = page.locator('#search-results .result:not(.reserved)').first();
    const sid = Number(await result.getAttribute('data-sid'));
    const eid = Number(await result.getAttribute('data-eid'));
    await result.locator('button', { hasText: '予約する' }).click();
    assert.match(await toast('予約しました'), /予約しました/);
    const reserved = page.locator(`#search-results .result.reserved[data-sid="${sid}"][data-eid="${eid}"]`);
    await reserved.waitFor();
    assert.match(await reserved.locator('.count').textContent(), /予約 1件/);
    const rows = await reservationRows();
    assert.ok(rows.some((r) => r.sid === sid && r.eid === eid && r.mark === '○'));
  });

  it('keeps a search as an automatic rule, lists it and deletes it', async () => {
    await go('search');
    await page.fill('#search-keyword', 'ニュース -気象');
    await page.selectOption('#search-sid', '65535');
    await page.selectOption('#search-zonetime', '5');
    await page.click('#search-save');
    // The rule is shown with its preview before it is saved.
    await page.locator('#rule-dialog[open] .rule-preview[data-state="ready"]').waitFor();
    await page.click('#rule-submit');
    assert.match(await toast('自動予約に登録しました'), /自動予約に登録しました/);
    await go('rules');
    await waitReady('rules');
    const row = page.locator('#rule-body tr', { hasText: 'ニュース -気象' });
    await row.waitFor();
    assert.match(await row.textContent(), /地上D すべて/);
    assert.match(await row.textContent(), /夜（17〜22時）/);
    // A rule's search runs with all of its settings.
    await row.locator('a', { hasText: '検索' }).click();
    await page.locator('#search-summary', { hasText: /件|見つかりません/ }).waitFor();
    assert.equal(await page.inputValue('#search-keyword'), 'ニュース -気象');
    assert.equal(await page.inputValue('#search-sid'), '65535');
    assert.equal(await page.inputValue('#search-zonetime'), '5');
    await go('rules');
    await waitReady('rules');
    await row.locator('button', { hasText: '削除' }).click();
    assert.match(await toast('自動予約を削除しました'), /自動予約を削除しました/);
    await row.waitFor({ state: 'detached' });
    // The simulator's own two rules stay.
    assert.equal(await page.locator('#rule-body tr').count(), 2);
  });

  it('adds and edits a rule with the form', async () => {
    await go('rules');
    await waitReady('rules');
    await page.click('#rule-add');
    await page.fill('#rule-keyword', 'プロ野球');
    await page.selectOption('#rule-genre', '1');
    await page.click('#rule-submit');
    assert.match(await toast('自動予約を追加しました'), /自動予約を追加しました/);
    const row = page.locator('#rule-body tr', { hasText: 'プロ野球' });
    await row.waitFor();
    assert.match(await row.textContent(), /スポーツ/);
    await row.locator('button', { hasText: '編集' }).click();
    assert.equal(await page.inputValue('#rule-keyword'), 'プロ野球');
    await page.check('#rule-dialog input[value="1"]');
    await page.click('#rule-submit');
    assert.match(await toast('自動予約を変更しました'), /自動予約を変更しました/);
    await page.locator('#rule-body tr', { hasText: '番組名・概要・詳細' }).waitFor();
  });

  it('labels every control and shows where the keyboard is', async () => {
    const unlabelled = () => page.$$eval('input, select, textarea, button, a[href]', (controls) => controls
      .filter((c) => c.getClientRects().length > 0)
      .filter((c) => {
        if (c.getAttribute('aria-label') || c.getAttribute('aria-labelledby')) return false;
        if (c.matches('input, select, textarea')) return !(c.labels && c.labels.length);
        return c.textContent.trim() === '';
      })
      .map((c) => c.outerHTML.slice(0, 120)));
    for (const view of ['guide/0/0', 'today', 'search', 'reservations', 'rules']) {
      await go(view);
      await waitReady(view.split('/')[0]);
      assert.deepEqual(await unlabelled(), [], view);
    }
    await page.click('#rule-add');
    assert.deepEqual(await unlabelled(), [], 'rule form');
    await page.keyboard.press('Escape');
    await go('reservations');
    await waitReady('reservations');
    await page.click('#rsv-add');
    assert.deepEqual(await unlabelled(), [], 'time reservation form');
    await page.keyboard.press('Escape');
    // Keyboard focus is drawn.
    await page.locator('.views a[data-view="search"]').focus();
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Tab');
    const outline = await page.evaluate(() => {
      const style = getComputedStyle(document.activeElement);
      return { width: parseFloat(style.outlineWidth), style: style.outlineStyle };
    });
    assert.ok(outline.width >= 2 && outline.style !== 'none', JSON.stringify(outline));
  });

  it('shows a failed request and a 401 instead of swallowing them', async () => {
    await page.route('**/api/programList*', (route) => route.fulfill({ status: 401, body: '' }));
    await go('reservations');
    await page.locator('#messages .message', { hasText: '401' }).waitFor();
    await page.unroute('**/api/programList*');
    await page.route('**/api/autoprogList*', (route) => route.abort('connectionrefused'));
    await go('rules');
    await page.locator('#messages .message', { hasText: '接続できません' }).waitFor();
    await page.unroute('**/api/autoprogList*');
    while (await page.locator('#messages .dismiss').count() > 0) await page.locator('#messages .dismiss').first().click();
    assert.equal(await page.locator('#messages .message').count(), 0);
  });

  it('takes desktop and phone screenshots of the guide', async () => {
    await openGuide(0, 2);
    await shoot('guide-desktop');
    const { ctx, p } = await openPage(phone);
    await go('guide/0/0/grid', p);
    await waitReady('guide', p);
    await shoot('guide-phone', p);
    // A phone user opens a programme by touch.
    await p.locator('.ev').nth(3).tap();
    await p.locator('#event-dialog .facts').waitFor();
    await shoot('detail-phone', p);
    await ctx.close();
  });

  it('says Korvane is not running and refuses changes while it is stopped', async () => {
    await stack.stopSimulator();
    await openGuide(0, 1);
    await page.locator('#korvane-status.absent').waitFor();
    assert.match(await page.locator('#korvane-absent').textContent(), /Korvane が起動していません/);
    assert.match(await page.locator('#korvane-status').textContent(), /停止中/);
    await page.locator('.ev').nth(5).click();
    const reserve = page.locator('#event-dialog .actions button[data-change]');
    await reserve.waitFor();
    assert.ok(await reserve.isDisabled());
    await page.keyboard.press('Escape');
    await go('reservations');
    await waitReady('reservations');
    const changers = page.locator('#view-reservations [data-change]');
    assert.ok(await changers.count() >= 1);
    for (const control of await changers.all()) assert.ok(await control.isDisabled());
    await shoot('korvane-absent-desktop');
    // Back with Korvane: the next check enables changes again.
    await stack.startSimulator();
    await page.click('#korvane-recheck');
    await page.locator('#korvane-status.live').waitFor();
    assert.ok(!(await page.locator('#rsv-add').isDisabled()));
  });

  it('raised no script errors', () => {
    assert.deepEqual(pageErrors, []);
  });
});
