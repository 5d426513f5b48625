// The second daily walk, desktop and phone: what the page told the user
// that was not so (a reservation that pushed others out, ended programmes
// offered, a × shown as 予約済み, a status light that said 動作中 while
// nothing answered, a greyed button without a reason), sub-channels, and
// the conflict view at scale. One stack and one browser for the file; the
// tests run in order and clean up the reservations they make unless a
// later one builds on them.
'use strict';

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { launchBrowser, phone } = require('./browser.js');
const { startStack, repo } = require('./harness.js');
const {
  change, list, at, addTimeReservation, openView, viewReady, toastText: toastOf, hideToast: hideToastOf, requestsDuring,
} = require('./page_api.js');

const artifacts = path.join(repo, 'build', 'artifacts');
const desktop = { viewport: { width: 1440, height: 900 }, deviceScaleFactor: 1 };

let stack;
let browser;
let page;
let handset;
const pageErrors = [];

async function openPage(options) {
  const ctx = await browser.newContext({ ...options, locale: 'ja-JP', httpCredentials: stack.credentials });
  const p = await ctx.newPage();
  // A shorter wait makes a run against older pages (ZL_E2E_HTDOCS) quick.
  if (process.env.ZL_E2E_WAIT_MS) p.setDefaultTimeout(Number(process.env.ZL_E2E_WAIT_MS));
  p.on('pageerror', (error) => pageErrors.push(error.message));
  p.on('dialog', (dialog) => dialog.accept());
  return p;
}

function go(hash, p = page) {
  return openView(p, stack.base, hash);
}

function ready(view, p = page) {
  return viewReady(p, view);
}

async function shoot(name, p, fullPage = false) {
  fs.mkdirSync(artifacts, { recursive: true });
  await p.screenshot({ path: path.join(artifacts, `walk2-${name}.png`), fullPage });
}

async function reservations(p = page) {
  const rows = await list(p, '/api/programList');
  return rows.map((r) => ({ id: r[0], sid: r[1], eid: r[2], start: r[3], length: r[4], title: r[6], mark: r[10] }));
}

async function clearReservations(p = page) {
  for (const r of await reservations(p)) {
    assert.equal(await change(p, '/api/programDelete', { num: r.id, sid: r.sid, eid: r.eid }), '1');
  }
}

// Guide events of a day on one service's column.
async function columnEvents(p, sid, day) {
  const rows = await list(p, '/api/eventList', { sid, day });
  return rows.map((r) => ({ left: r[0], width: r[2], sid: r[4], eid: r[5], start: r[6], end: r[7], title: r[9] }));
}

function toastText(p = page) {
  return toastOf(p);
}

function hideToast(p = page) {
  return hideToastOf(p);
}

describe('the second daily walk', () => {
  before(async () => {
    stack = await startStack({ capacity: 0 });
    browser = await launchBrowser();
    page = await openPage(desktop);
    handset = await openPage(phone);
  });

  after(async () => {
    if (browser) await browser.close();
    if (stack) await stack.stop();
  });

  it('names the reservations a new one pushes out, and undoes it (time form, desktop)', async () => {
    await go('reservations');
    await ready('reservations');
    await addTimeReservation(page, 1040, at(3, 21, 0), 60, '後の予約一');
    await addTimeReservation(page, 1048, at(3, 21, 0), 60, '後の予約二');
    assert.deepEqual((await reservations()).map((r) => r.mark), ['○', '○']);
    await page.click('#rsv-add');
    await page.selectOption('#time-sid', '1056');
    await page.fill('#time-begin', new Date((at(3, 20, 30) - new Date().getTimezoneOffset() * 60) * 1000).toISOString().slice(0, 16));
    await page.fill('#time-length', '60');
    await page.fill('#time-title', '前の予約');
    await page.click('#time-submit');
    const text = await toastText();
    assert.match(text, /録画できなくなりました/);
    assert.match(text, /後の予約二/);
    assert.doesNotMatch(text, /後の予約一/);
    await shoot('pushed-toast-desktop', page);
    await page.locator('#toast button', { hasText: '元に戻す' }).click();
    await page.locator('#rsv-body tr[data-sid="1056"]').waitFor({ state: 'detached' });
    const left = await reservations();
    assert.deepEqual(left.map((r) => [r.title, r.mark]), [['後の予約一', '○'], ['後の予約二', '○']]);
    await hideToast();
  });

  it('says in the programme sheet which reservations it pushed out, with undo (phone)', async () => {
    // A programme of 1024 that starts before the two reservations above
    // and runs into them.
    await go('today', handset);
    const events = await columnEvents(handset, 1024, 3);
    const event = events.find((e) => e.sid === 1024 && e.start < at(3, 21, 0) && e.end > at(3, 21, 0) + 60);
    assert.ok(event, 'a programme running at 21:00');
    await go(`guide/0/3/list/0`, handset);
    await ready('guide', handset);
    await handset.locator(`.ch-item[data-sid="${event.sid}"][data-eid="${event.eid}"]`).first().tap();
    await handset.locator('#event-dialog button', { hasText: 'この番組を予約する' }).tap();
    const note = handset.locator('#event-dialog .pushed-note');
    await note.waitFor();
    assert.match(await note.textContent(), /後の予約二/);
    assert.match(await toastText(handset), /録画できなくなりました/);
    await shoot('pushed-sheet-phone', handset);
    await note.locator('button', { hasText: '元に戻す' }).tap();
    await handset.locator('#event-dialog button', { hasText: 'この番組を予約する' }).waitFor();
    assert.deepEqual((await reservations(handset)).map((r) => r.mark), ['○', '○']);
    await handset.keyboard.press('Escape');
    await clearReservations();
  });

  it('offers no reservation for an ended programme, and refuses a past span in the time form', async (t) => {
    const now = Date.now() / 1000;
    const ended = (await columnEvents(page, 1040, 0)).find((e) => e.end < now - 60);
    if (!ended) return t.skip('nothing has ended yet today');
    await go('guide/0/0/grid');
    await ready('guide');
    await page.locator(`.ev[data-sid="${ended.sid}"][data-eid="${ended.eid}"]`).click();
    await page.locator('#event-dialog .ended-note').waitFor();
    assert.equal(await page.locator('#event-dialog button', { hasText: 'この番組を予約する' }).count(), 0);
    await page.keyboard.press('Escape');
    // The same programme in a search result.
    await go(`search/${encodeURIComponent(ended.title)}/65535/-1/0/0`);
    await ready('search');
    const item = page.locator(`#search-results .result[data-sid="${ended.sid}"][data-eid="${ended.eid}"]`);
    if (await item.count()) assert.equal(await item.locator('button', { hasText: '予約する' }).count(), 0);
    // The time form, on the phone.
    await go('reservations', handset);
    await ready('reservations', handset);
    const local = (seconds) => new Date((seconds - new Date().getTimezoneOffset() * 60) * 1000).toISOString().slice(0, 16);
    const cases = [
      [Math.floor(now) - 7200, '30', /終わっています/],
      [Math.floor(now) - 600, '60', /開始日時が過ぎています/],
    ];
    for (const [begin, minutes, reason] of cases) {
      await handset.locator('#rsv-add').tap();
      await handset.fill('#time-begin', local(begin));
      await handset.fill('#time-length', minutes);
      await handset.fill('#time-title', '過去の時間');
      const sent = await requestsDuring(handset, '/api/programRegist', async () => {
        await handset.locator('#time-submit').tap();
        await handset.locator('#time-error', { hasText: reason }).waitFor();
      });
      assert.equal(sent.length, 0);
      await handset.locator('#time-cancel').tap();
    }
    assert.equal((await reservations(handset)).length, 0);
  });

  it('shows a reserved search result that cannot record as ×, as the guide does', async () => {
    const nine = at(2, 21, 0);
    const picks = [];
    for (const sid of [1024, 1032, 1040, 1048, 1056, 1064, 1072]) {
      const event = (await columnEvents(page, sid, 2)).find((e) => e.sid === sid && e.start < nine && e.end > nine + 60);
      if (event && !picks.some((other) => other.start === event.start)) picks.push(event);
    }
    assert.ok(picks.length >= 3, 'three programmes at 21:00 with different starts');
    picks.sort((a, b) => a.start - b.start);
    for (const event of picks.slice(0, 3)) {
      assert.equal(await change(page, '/api/programRegist', { num: 0, sid: event.sid, eid: event.eid, selected: 1 }), '1');
    }
    const conflict = (await reservations()).find((r) => r.mark === '×');
    assert.ok(conflict, 'one of the three cannot record');
    for (const p of [page, handset]) {
      await go(`search/${encodeURIComponent(conflict.title)}/65535/-1/0/0`, p);
      await ready('search', p);
      const item = p.locator(`#search-results .result[data-sid="${conflict.sid}"][data-eid="${conflict.eid}"]`);
      assert.equal(await item.getAttribute('data-mark'), '×');
      assert.match(await item.textContent(), /×.*録画できません/);
    }
    await shoot('search-conflict-phone', handset);
    await clearReservations();
  });

  it('tells Zentrolink unreachable from Korvane stopped, disables changes, and clears the error once answers come', async () => {
    await go('reservations');
    await ready('reservations');
    await page.route('**/api/**', (route) => route.abort('connectionrefused'));
    try {
      await page.evaluate(() => { location.hash = '#rules'; });
      await page.locator('#korvane-status', { hasText: 'Zentrolink に接続できません' }).waitFor();
      assert.ok(await page.locator('#rule-add').isDisabled(), 'changes are disabled');
      assert.match(await page.locator('#korvane-absent').textContent(), /Zentrolink に接続できません/);
      await page.locator('#messages .message').first().waitFor();
      await shoot('unreachable-desktop', page);
    } finally {
      await page.unroute('**/api/**');
    }
    await page.locator('#korvane-status.live').waitFor();
    await page.locator('#messages .message').first().waitFor({ state: 'detached' });
    assert.ok(await page.locator('#rule-add').isEnabled());
    await ready('rules');

    // Korvane stopping is noticed when the user moves to another view,
    // well before the regular check would come round.
    await go('reservations', handset);
    await ready('reservations', handset);
    await stack.stopSimulator();
    try {
      await handset.evaluate(() => { location.hash = '#search'; });
      await handset.locator('#korvane-status.absent').waitFor({ timeout: 6000 });
      assert.match(await handset.locator('#korvane-status').textContent(), /Korvane 停止中/);
    } finally {
      await stack.startSimulator();
    }
    await handset.evaluate(() => { location.hash = '#today'; });
    await handset.locator('#korvane-status.live').waitFor({ timeout: 6000 });
  });

  it('says in the programme sheet why its reserve button is greyed while Korvane is stopped', async () => {
    await go('today', handset);
    const event = (await columnEvents(handset, 1040, 1)).find((e) => e.sid === 1040);
    await stack.stopSimulator();
    try {
      // The sheet covers the banner: the reason is written in it.
      await go('guide/0/1/list/2', handset);
      await handset.locator('#korvane-status.absent').waitFor();
      await ready('guide', handset);
      await handset.locator(`.ch-item[data-eid="${event.eid}"]`).first().tap();
      const reserve = handset.locator('#event-dialog button', { hasText: 'この番組を予約する' });
      await reserve.waitFor();
      assert.ok(await reserve.isDisabled());
      const reason = handset.locator('#event-dialog .live-reason');
      assert.ok(await reason.isVisible(), 'the reason is shown in the sheet');
      assert.match(await reason.textContent(), /Korvane が停止中/);
      await shoot('sheet-korvane-stopped-phone', handset);
      await handset.keyboard.press('Escape');
    } finally {
      await stack.startSimulator();
    }
    await handset.evaluate(() => { location.hash = '#today'; });
    await handset.locator('#korvane-status.live').waitFor({ timeout: 6000 });
  });

  it('shows 20 reservations with 10 conflicts as compact blocks, each fix once, at both sizes', async () => {
    await clearReservations();
    // Five overlaps of four reservations that start five minutes apart:
    // two of each can record, two cannot.
    const sids = [1024, 1032, 1040, 1048];
    for (let group = 0; group < 5; group++) {
      for (let i = 0; i < 4; i++) {
        await addTimeReservation(page, sids[i], at(4, 8 + group * 3, i * 5), 60, `重なり${group + 1}の${'一二三四'[i]}`);
      }
    }
    const rows = await reservations();
    assert.equal(rows.length, 20);
    assert.equal(rows.filter((r) => r.mark === '×').length, 10);
    const lengths = {};
    for (const [name, p, screen] of [['desktop', page, 900], ['phone', handset, 844]]) {
      for (const view of ['reservations', 'today']) {
        await go(view, p);
        await ready(view, p);
        const blocks = p.locator(view === 'today' ? '#today-conflicts .conflict-block' : '#rsv-conflicts .conflict-block');
        assert.equal(await blocks.count(), 5);
        for (let b = 0; b < 5; b++) {
          const block = blocks.nth(b);
          assert.equal(await block.locator('.member').count(), 4, 'each reservation once');
          assert.equal(await block.locator('.member[data-mark="×"]').count(), 2);
          // The two that record are offered to be switched off or deleted.
          assert.equal(await block.locator('button', { hasText: '無効にする' }).count(), 3);
        }
        const height = await p.evaluate((selector) => document.querySelector(selector).getBoundingClientRect().height,
          view === 'today' ? '#today-conflicts' : '#rsv-conflicts');
        const page = await p.evaluate(() => document.documentElement.scrollHeight);
        lengths[`${view}-${name}`] = { conflicts: +(height / screen).toFixed(2), page: +(page / screen).toFixed(2) };
        await shoot(`conflicts-${view}-${name}`, p, true);
      }
    }
    console.log('lengths in screens', JSON.stringify(lengths));
    assert.ok(lengths['reservations-phone'].conflicts <= 3.2, JSON.stringify(lengths));
    assert.ok(lengths['today-phone'].page <= 3.5, JSON.stringify(lengths));

    // A fix from a block, and its undo.
    await go('reservations');
    await ready('reservations');
    const first = page.locator('#rsv-conflicts .conflict-block[data-block="1"]');
    const conflict = await first.locator('.member[data-mark="×"]').first().getAttribute('data-id');
    const title = (await reservations()).find((r) => r.mark === '○').title;
    await first.locator('.member').first().locator('button', { hasText: '無効にする' }).click();
    await page.locator('#toast', { hasText: `「${title}」を無効にしました` }).waitFor();
    await page.locator(`#rsv-body tr[data-id="${conflict}"][data-mark="○"]`).waitFor();
    await page.locator('#toast button', { hasText: '元に戻す' }).click();
    await page.locator('#toast', { hasText: `「${title}」を有効に戻しました` }).waitFor();
    await page.locator(`#rsv-body tr[data-id="${conflict}"][data-mark="×"]`).waitFor();
    await hideToast();
  });

  it('names every service of a shared channel: lanes, phone rows, now and next, menus, today', async () => {
    await clearReservations();
    await go('guide/0/0/grid');
    await ready('guide');
    for (const name of ['ミナト総合', 'ミナト総合２']) {
      await page.locator('#guide-ch-0 .ch-lane', { hasText: new RegExp(`^${name}$`) }).waitFor();
    }
    await page.locator('#guide-ch-1 .ch-lane', { hasText: 'ミナト教育３' }).waitFor();
    // A head too narrow for a long name gives it whole as its tooltip.
    assert.equal(await page.locator('.ch-head[title="ひかりチャンネル"]').count(), 1);
    // The phone's list: every row names its service, and now and next are
    // given for each service on its own.
    await go('guide/0/0/list/1', handset);
    await ready('guide', handset);
    await handset.locator('.day-items .ch-item-service', { hasText: 'ミナト教育２' }).first().waitFor();
    const rows = await handset.$$eval('.day-items .ch-item', (items) => items.map((i) => i.querySelector('.ch-item-service')?.textContent || ''));
    assert.ok(rows.length > 0 && rows.every(Boolean), 'a service on every row');
    const now = await handset.$$eval('.now-next .ch-item.now', (items) => items.map((i) => i.querySelector('.ch-item-service').textContent));
    assert.equal(new Set(now).size, now.length, `one programme on now per service: ${now.join()}`);
    await shoot('subchannels-phone', handset);
    // Every service in the channel menus.
    await go('search');
    await page.locator('#search-sid option[value="1025"]').waitFor({ state: 'attached' });
    assert.match(await page.locator('#search-sid option[value="1025"]').textContent(), /ミナト総合２/);
    await go('reservations');
    await ready('reservations');
    await page.click('#rsv-add');
    await page.locator('#time-sid option[value="1034"]').waitFor({ state: 'attached' });
    await page.locator('#time-cancel').click();
    await go('rules');
    await ready('rules');
    await page.click('#rule-add');
    await page.locator('#rule-sid option[value="1041"]').waitFor({ state: 'attached' });
    await page.keyboard.press('Escape');
    // 今日 names the service of a programme on air.
    const nowSeconds = Date.now() / 1000;
    const onAir = (await columnEvents(page, 1024, 0)).find((e) => e.sid === 1025 && e.start <= nowSeconds && e.end > nowSeconds + 120);
    if (onAir) {
      assert.equal(await change(page, '/api/programRegist', { num: 0, sid: onAir.sid, eid: onAir.eid, selected: 1 }), '1');
      await go('today');
      await ready('today');
      await page.locator('#today-now .channel', { hasText: 'ミナト総合２' }).waitFor();
      await clearReservations();
    }
  });

  it('keeps the title of a programme on air in view at the top of the grid', async () => {
    for (const [name, p] of [['desktop', page], ['phone', handset]]) {
      await go('guide/0/0/grid', p);
      await ready('guide', p);
      // In the first hour of the broadcast day the grid opens at its top,
      // where no box is cut: then it is moved into the day.
      await p.evaluate(() => {
        const scroll = document.querySelector('#guide-scroll');
        if (scroll.scrollTop < 200) scroll.scrollTop = 1000;
      });
      // The titles are moved once the day is painted: waited for.
      const lostTitles = () => {
        const seen = document.querySelector('.heads').getBoundingClientRect().bottom;
        const view = document.querySelector('#guide-scroll').getBoundingClientRect();
        const lost = [];
        let cut = 0;
        for (const box of document.querySelectorAll('.ev')) {
          const r = box.getBoundingClientRect();
          if (r.top >= seen || r.bottom < seen + 60 || r.left >= view.right || r.right <= view.left) continue;
          cut += 1;
          const title = box.querySelector('.ev-title').getBoundingClientRect();
          if (title.top < seen - 1) lost.push(box.title);
        }
        return { cut, lost };
      };
      await p.waitForFunction(`(${lostTitles})().lost.length === 0`).catch(() => {});
      const report = await p.evaluate(`(${lostTitles})()`);
      assert.ok(report.cut > 0, `${name}: no box begins above the visible part`);
      assert.deepEqual(report.lost, [], name);
      await shoot(`titles-in-view-${name}`, p);
    }
  });

  it('orders the 全て tab 地上, BS, CS and numbers each by its own kind', async () => {
    await go('guide/3/0/grid');
    await ready('guide');
    const heads = await page.$$eval('.ch-head', (nodes) => nodes.map((n) => ({
      number: Number(n.querySelector('.ch-number').textContent), name: n.querySelector('.ch-name').textContent })));
    assert.equal(heads[0].name, 'ミナト総合');
    assert.equal(heads[0].number, 1);
    const kind = (head) => (/^ＢＳ/.test(head.name) ? 1 : /^ＣＳ|ミュージック|アニメＺ|ドキュメンタリー|ニュース２４/.test(head.name) ? 2 : 0);
    const kinds = heads.map(kind);
    assert.deepEqual(kinds, [...kinds].sort((a, b) => a - b), heads.map((h) => h.name).join());
    assert.ok(heads.filter((h) => kind(h) === 0).every((h) => h.number < 100), 'terrestrial by their remote numbers');
  });

  it('jumps the phone guide to a time of day and keeps the channel name in view', async () => {
    await go('guide/0/0/list/0', handset);
    await ready('guide', handset);
    await handset.locator('.time-jump button', { hasText: '夜' }).tap();
    await handset.waitForFunction(() => window.scrollY > 0);
    const report = await handset.evaluate(() => {
      const nav = document.querySelector('.guide-list .ch-nav').getBoundingClientRect();
      const name = document.querySelector('#guide-ch-name').getBoundingClientRect();
      const first = [...document.querySelectorAll('.day-items .ch-item')].find((item) => item.getBoundingClientRect().top >= nav.bottom - 1);
      return { nameTop: name.top, nameBottom: name.bottom, hour: new Date(Number(first.dataset.end) * 1000).getHours(),
        start: new Date(Number(first.dataset.start) * 1000).getHours() };
    });
    assert.ok(report.nameTop >= 0 && report.nameBottom <= 844, `channel name in view: ${JSON.stringify(report)}`);
    assert.ok(report.start <= 19 && (report.hour >= 19 || report.hour < 5), JSON.stringify(report));
    await shoot('time-jump-phone', handset);
  });

  it('reads a Japanese keyboard\'s minus as the exclusion and half-width katakana as full-width', async () => {
    const cases = [
      ['ニュース　ー気象', (titles) => titles.every((t) => t.includes('ニュース') && !t.includes('気象'))],
      ['ニュース ‐気象', (titles) => titles.every((t) => !t.includes('気象'))],
      ['ﾆｭｰｽ', (titles) => titles.every((t) => t.includes('ニュース'))],
    ];
    for (const [keyword, check] of cases) {
      await go('search');
      await page.fill('#search-keyword', keyword);
      await page.click('#search-form button[type=submit]');
      await ready('search');
      const titles = await page.$$eval('#search-results .result .title', (nodes) => nodes.map((n) => n.textContent));
      assert.ok(titles.length > 0, `nothing for ${keyword}`);
      assert.ok(check(titles), `${keyword}: ${titles.join(' / ')}`);
    }
  });

  it('keeps the whole search in the address: reload, Back and Forward, and one default channel', async () => {
    await go('search');
    await page.fill('#search-keyword', 'ドラマ');
    await page.click('#search-form button[type=submit]');
    await ready('search');
    assert.match(decodeURIComponent(await page.evaluate(() => location.hash)), /^#search\/ドラマ\//);
    const typedSid = await page.inputValue('#search-sid');
    await page.fill('#search-keyword', 'アニメ');
    await page.click('#search-form button[type=submit]');
    await ready('search');
    await page.reload();
    await ready('search');
    assert.equal(await page.inputValue('#search-keyword'), 'アニメ');
    assert.ok(await page.locator('#search-results .result').count() > 0);
    await page.goBack();
    await page.locator('#search-keyword').evaluate((input) => new Promise((resolve) => {
      const check = () => (input.value === 'ドラマ' ? resolve() : setTimeout(check, 20));
      check();
    }));
    await ready('search');
    await page.goForward();
    await page.waitForFunction(() => document.querySelector('#search-keyword').value === 'アニメ');
    // A link search is kept as asked and takes the same channel default.
    await go('search/%E3%83%89%E3%83%A9%E3%83%9E');
    await ready('search');
    assert.match(decodeURIComponent(await page.evaluate(() => location.hash)), /^#search\/ドラマ/);
    assert.equal(await page.inputValue('#search-sid'), typedSid);
  });

  it('closes the programme sheet with Back, staying in the view', async () => {
    await go('guide/0/1/list/2', handset);
    await ready('guide', handset);
    const before = await handset.evaluate(() => location.hash);
    await handset.locator('.day-items .ch-item').nth(3).tap();
    await handset.locator('#event-dialog[open]').waitFor();
    await handset.goBack();
    await handset.locator('#event-dialog[open]').waitFor({ state: 'detached' });
    assert.equal(await handset.evaluate(() => location.hash), before);
    assert.ok(await handset.locator('#view-guide').isVisible());
  });

  it('searches the core of a title for similar programmes', async () => {
    await go('today');
    const cases = [
      ['アニメ「ほしぞらカフェ」第１７話', 'ほしぞらカフェ'],
      ['光速戦士アストライザー　第３６話[字][再]', '光速戦士アストライザー'],
      ['ニュース７[字]', 'ニュース７'],
      ['ドラマ『海の家』#5', '海の家'],
    ];
    const got = await page.evaluate((titles) => import('/js/detail.js')
      .then((detail) => titles.map((title) => detail.searchableTitle(title))), cases.map((c) => c[0]));
    assert.deepEqual(got, cases.map((c) => c[1]));
  });

  it('shows a rule from a search before saving it, refuses a twin, and warns of a great many', async () => {
    const ruleCount = async () => (await list(page, '/api/autoprogList')).length;
    const start = await ruleCount();
    await go('search');
    await page.fill('#search-keyword', 'ドラマ');
    const sent = await requestsDuring(page, '/api/autoprogRegist', async () => {
      await page.click('#search-save');
      await page.locator('#rule-dialog[open] .rule-preview[data-state="ready"]').waitFor();
    });
    assert.equal(sent.length, 0, 'nothing saved before the rule is seen');
    assert.equal(await page.inputValue('#rule-keyword'), 'ドラマ');
    await page.click('#rule-submit');
    await toastText();
    assert.equal(await ruleCount(), start + 1);
    await hideToast();
    await page.click('#search-save');
    await page.locator('#rule-dialog[open] .rule-preview[data-state="ready"]').waitFor();
    await page.click('#rule-submit');
    await page.locator('#rule-error', { hasText: '同じ条件の自動予約がもうあります' }).waitFor();
    assert.equal(await ruleCount(), start + 1);
    // Without a keyword, over every channel: hundreds.
    await page.fill('#rule-keyword', '');
    await page.selectOption('#rule-sid', '131071');
    await page.locator('#rule-preview-warning:not([hidden])', { hasText: 'とても多い' }).waitFor();
    await shoot('rule-warning-desktop', page);
    await page.keyboard.press('Escape');
  });

  it('lays out the phone toast across the screen with its undo inside, and titles the window plainly', async () => {
    await go('reservations');
    await addTimeReservation(page, 1040, at(5, 20, 0), 60, 'トースト一');
    await addTimeReservation(page, 1048, at(5, 20, 5), 60, 'トースト二');
    await addTimeReservation(page, 1056, at(5, 20, 10), 60, 'トースト三');
    await go('reservations', handset);
    await ready('reservations', handset);
    assert.equal(await handset.title(), '予約一覧 - Zentrolink');
    await handset.locator('#rsv-conflicts .member').first().locator('button', { hasText: '無効にする' }).tap();
    await handset.locator('#toast:not([hidden]) button', { hasText: '元に戻す' }).waitFor();
    const toast = await handset.locator('#toast').boundingBox();
    const undo = await handset.locator('#toast button').boundingBox();
    const tabs = await handset.locator('.views').boundingBox();
    assert.ok(toast.width >= 350, `toast ${toast.width} px wide`);
    assert.ok(undo.x >= toast.x && undo.x + undo.width <= toast.x + toast.width, 'the undo is inside the toast');
    assert.ok(toast.y >= tabs.y + tabs.height || toast.y + toast.height <= tabs.y, 'the toast leaves the tab bar free');
    await shoot('toast-phone', handset);
    await handset.locator('#toast button').tap();
    // One ticket at a time on the server: the undo is done first.
    await handset.locator('#toast:not([hidden])', { hasText: '有効に戻しました' }).waitFor();
    await clearReservations();
    // Rule previews number their items with room for two digits.
    await go('rules');
    await ready('rules');
    await page.click('#rule-add');
    await page.fill('#rule-keyword', 'ニュース');
    await page.locator('#rule-preview-list li:nth-child(12)').waitFor();
    const [marker, list] = await page.evaluate(() => {
      const item = document.querySelector('#rule-preview-list li:nth-child(12)');
      return [item.getBoundingClientRect().left, parseFloat(getComputedStyle(item.parentElement).paddingLeft)];
    });
    assert.ok(list >= 32, `padding ${list} px for ${marker}`);
    await page.keyboard.press('Escape');
  });

  it('lets the user\'s requests go first: prefetch two at a time, none while a search runs', async () => {
    // Every day's answer is held a little, as on a slow link, so that
    // requests overlap as they would there.
    await page.route('**/api/eventList?*', async (route) => {
      await new Promise((resolve) => setTimeout(resolve, 150));
      // Once the route is taken off, a held request has been let go.
      await route.continue().catch(() => {});
    });
    try {
      // Every request of the day other than the one shown (day 1) is a
      // prefetch: the neighbouring days and the probe of past days.
      const events = [];
      const watched = (url) => (url.includes('/api/eventList') && !url.includes('day=1&')) || url.includes('/api/eventSearch');
      const onRequest = (request) => {
        if (watched(request.url())) events.push(['start', request.url()]);
      };
      const onDone = (request) => {
        if (watched(request.url())) events.push(['end', request.url()]);
      };
      page.on('request', onRequest);
      page.on('requestfinished', onDone);
      page.on('requestfailed', onDone);
      await go('guide/0/1/grid');
      await ready('guide');
      await page.evaluate(() => { location.hash = '#search/%E3%83%8B%E3%83%A5%E3%83%BC%E3%82%B9'; });
      await ready('search');
      await page.waitForTimeout(1500);
      page.off('request', onRequest);
      page.off('requestfinished', onDone);
      page.off('requestfailed', onDone);
      let prefetching = 0;
      let most = 0;
      let searching = false;
      let duringSearch = 0;
      for (const [kind, url] of events) {
        const search = url.includes('/api/eventSearch');
        if (search) searching = kind === 'start';
        else if (kind === 'start') {
          prefetching += 1;
          if (searching) duringSearch += 1;
        } else prefetching -= 1;
        most = Math.max(most, prefetching);
      }
      assert.ok(events.some(([, url]) => url.includes('/api/eventList')), 'the guide prefetched');
      assert.ok(most <= 2, `${most} prefetches at once`);
      assert.equal(duringSearch, 0, 'no prefetch starts while the search runs');
    } finally {
      await page.unrouteAll({ behavior: 'wait' });
    }
  });

  it('had no script errors', () => {
    assert.deepEqual(pageErrors, []);
  });
});
