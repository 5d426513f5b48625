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

async function go(hash, p = page) {
  await p.goto('about:blank');
  await p.goto(`${stack.base}#${hash}`);
  await p.locator('#korvane-status.live, #korvane-status.absent').waitFor();
}

async function ready(view, p = page) {
  await p.locator(`#view-${view}[data-state="ready"]`).waitFor();
}

async function shoot(name, p, fullPage = false) {
  fs.mkdirSync(artifacts, { recursive: true });
  await p.screenshot({ path: path.join(artifacts, `walk2-${name}.png`), fullPage });
}

// Requests through the page's own module, so that they carry its digest
// login and one-time tickets.
function change(p, apiPath, params) {
  return p.evaluate(([where, values]) => import('/js/api.js').then((api) => api.sendChange(where, values)),
    [apiPath, params]);
}

function list(p, apiPath, params = {}) {
  return p.evaluate(([where, values]) => import('/js/api.js').then((api) => api.apiList(where, values)),
    [apiPath, params]);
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

// `hour`:`minute` of the guide's day `days` from today (which begins at
// 05:00), local time, in seconds.
function at(days, hour, minute) {
  const d = new Date();
  if (d.getHours() < 5) d.setDate(d.getDate() - 1);
  d.setDate(d.getDate() + days);
  d.setHours(hour, minute, 0, 0);
  return Math.floor(d.getTime() / 1000);
}

async function addTimeReservation(p, sid, begin, minutes, title) {
  const answer = await change(p, '/api/programRegist',
    { num: 0, eid: 0, sid, begin, length: minutes * 60, title, repeat: 0, selected: 1 });
  assert.equal(answer, '1', `time reservation ${title}`);
}

// Guide events of a day on one service's column.
async function columnEvents(p, sid, day) {
  const rows = await list(p, '/api/eventList', { sid, day });
  return rows.map((r) => ({ left: r[0], width: r[2], sid: r[4], eid: r[5], start: r[6], end: r[7], title: r[9] }));
}

async function toastText(p = page) {
  await p.locator('#toast:not([hidden])').waitFor();
  return p.locator('#toast').textContent();
}

async function hideToast(p = page) {
  await p.evaluate(() => { document.querySelector('#toast').hidden = true; });
}

// Requests to a path made while `action` runs.
async function requestsDuring(p, fragment, action) {
  const seen = [];
  const listener = (request) => { if (request.url().includes(fragment)) seen.push(request.url()); };
  p.on('request', listener);
  try {
    await action();
  } finally {
    p.off('request', listener);
  }
  return seen;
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

      // The programme sheet, which covers the banner, says why its
      // reserve button is greyed.
      const event = (await columnEvents(handset, 1040, 1)).find((e) => e.sid === 1040);
      await go('guide/0/1/list/2', handset);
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

  it('had no script errors', () => {
    assert.deepEqual(pageErrors, []);
  });
});
