// The front end as a daily tool, desktop and phone: what a walk through
// every task found wrong, and the today view, the conflict fixed from its
// card, the channel-by-channel guide and the rule preview. One stack and
// one browser for the file; the tests run in order and build on the
// reservations made before them.
'use strict';

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { launchBrowser, desktop, phone } = require('./browser.js');
const { startStack, repo } = require('./harness.js');
const {
  change, list, at, addTimeReservation, openView, viewReady, toastText: toastOf, hideToast: hideToastOf, requestsDuring,
} = require('./page_api.js');

const artifacts = path.join(repo, 'build', 'artifacts');
const terrestrialSid = 1040;

let stack;
let browser;
let page;
let handset;
const pageErrors = [];
// What window.confirm answers; a test that needs "cancel" sets it.
let confirmAnswer = true;
const confirms = [];

async function openPage(options) {
  const ctx = await browser.newContext({ ...options, locale: 'ja-JP', httpCredentials: stack.credentials });
  const p = await ctx.newPage();
  // A shorter wait makes a run against older pages (ZL_E2E_HTDOCS) quick.
  if (process.env.ZL_E2E_WAIT_MS) p.setDefaultTimeout(Number(process.env.ZL_E2E_WAIT_MS));
  p.on('pageerror', (error) => pageErrors.push(error.message));
  p.on('dialog', (dialog) => {
    confirms.push(dialog.message());
    return confirmAnswer ? dialog.accept() : dialog.dismiss();
  });
  return p;
}

function go(hash, p = page) {
  return openView(p, stack.base, hash);
}

function ready(view, p = page) {
  return viewReady(p, view);
}

async function shoot(name, p) {
  fs.mkdirSync(artifacts, { recursive: true });
  await p.screenshot({ path: path.join(artifacts, `daily-${name}.png`) });
}

async function reservations(p = page) {
  const rows = await list(p, '/api/programList');
  return rows.map((r) => ({ id: r[0], sid: r[1], eid: r[2], start: r[3], length: r[4], title: r[6], priority: r[9], mark: r[10] }));
}

// Guide events of a day on the terrestrial channels, one list per channel.
async function dayEvents(p, day) {
  const channels = await list(p, '/api/channelList2', { mode: 0 });
  const columns = await Promise.all(channels.map((channel) => list(p, '/api/eventList', { sid: channel[0], day })));
  return columns.map((rows) => rows.map((r) => ({ sid: r[4], eid: r[5], start: r[6], end: r[7], title: r[9] })));
}

function toastText(p = page) {
  return toastOf(p);
}

function hideToast(p = page) {
  return hideToastOf(p);
}

function row(title, p = page) {
  return p.locator('#rsv-body tr').filter({ has: p.locator('th.title > span', { hasText: title }) });
}

// Controls smaller than 44 × 44 CSS px among those shown. A checkbox or a
// radio button is reached through its label; the guide grid's programme
// boxes are measured by their own rule.
function smallControls(p) {
  return p.$$eval('button, a[href], select, input, summary, [role="tab"]', (controls) => controls
    .filter((c) => !c.closest('.visually-hidden, .skip-link, .guide-grid') && c.checkVisibility())
    .map((c) => {
      const target = c.matches('input[type="checkbox"], input[type="radio"]') && c.closest('label') ? c.closest('label') : c;
      const box = target.getBoundingClientRect();
      return { what: `${c.tagName.toLowerCase()} ${(c.getAttribute('aria-label') || c.textContent).trim().slice(0, 30)}`,
        width: Math.round(box.width), height: Math.round(box.height) };
    })
    .filter((c) => c.width > 0 && (c.width < 43.5 || c.height < 43.5)));
}

describe('the front end as a daily tool', () => {
  before(async () => {
    stack = await startStack({ capacity: 0 });
    browser = await launchBrowser();
    page = await openPage(desktop);
    handset = await openPage(phone);
    await go('reservations');
    await ready('reservations');
    // Three overlapping time reservations starting at different times,
    // and three that start together: in each group the last is ×.
    await addTimeReservation(page, terrestrialSid, at(3, 20, 0), 60, '重なり一');
    await addTimeReservation(page, terrestrialSid, at(3, 20, 10), 50, '重なり二');
    await addTimeReservation(page, terrestrialSid, at(3, 20, 20), 40, '重なり三');
    for (const title of ['同時刻一', '同時刻二', '同時刻三']) {
      await addTimeReservation(page, terrestrialSid, at(4, 22, 0), 60, title);
    }
  });

  after(async () => {
    if (browser) await browser.close();
    if (stack) await stack.stop();
  });

  it('advises what frees a tuner: a listed reservation to disable, or priority at the same start', async () => {
    await go('reservations');
    await ready('reservations');
    const third = row('重なり三');
    assert.equal(await third.getAttribute('data-mark'), '×');
    // The top of the list names the × ones, wherever they are below.
    const named = await page.$$eval('#rsv-conflicts .member[data-mark="×"]', (items) => items.map((a) => a.textContent));
    assert.equal(named.length, await page.locator('#rsv-body tr[data-mark="×"]').count());
    assert.ok(named.some((text) => text.includes('重なり三')), named.join());
    // Its overlap, as a block at the top of the list.
    const blockOf = (id) => page.locator('#rsv-conflicts .conflict-block').filter({ has: page.locator(`.member[data-id="${id}"]`) });
    const block = blockOf(await third.getAttribute('data-id'));
    const note = await block.textContent();
    // Priority does not order reservations that start at different times.
    assert.doesNotMatch(note, /優先度/);
    assert.match(note, /どれか1件を無効にするか削除/);
    for (const other of ['重なり一', '重なり二']) {
      const item = block.locator('.member', { hasText: other });
      assert.equal(await item.locator('button', { hasText: '無効にする' }).count(), 1, other);
    }
    // In the group that starts together, priority decides: the advice is
    // followed and the reservation can record.
    const together = await reservations();
    const last = together.filter((r) => r.title.startsWith('同時刻'));
    assert.deepEqual(last.map((r) => r.mark), ['○', '○', '×']);
    const conflict = row(last[2].title);
    assert.match(await blockOf(last[2].id).textContent(), /優先度を1以上にすると/);
    await conflict.locator('td.priority select').selectOption('1');
    await toastText();
    await page.locator(`#rsv-body tr[data-id="${last[2].id}"][data-mark="○"]`).waitFor();
    const after = (await reservations()).filter((r) => r.title.startsWith('同時刻'));
    assert.equal(after.filter((r) => r.mark === '×').length, 1);
    assert.equal(after.find((r) => r.id === last[2].id).mark, '○');
    await hideToast();
  });

  it('warns at once when a reservation just made cannot record, in the detail and in the guide', async () => {
    const columns = await dayEvents(page, 2);
    const nine = at(2, 21, 0);
    const running = columns.map((events) => events.find((e) => e.start < nine && e.end > nine + 60)).filter(Boolean);
    const starts = new Set();
    const three = running.filter((e) => !starts.has(e.start) && starts.add(e.start)).slice(0, 3);
    assert.equal(three.length, 3, 'three programmes at 21:00 with different starts');
    three.sort((a, b) => a.start - b.start);
    for (const event of three.slice(0, 2)) {
      assert.equal(await change(page, '/api/programRegist', { num: 0, sid: event.sid, eid: event.eid, selected: 1 }), '1');
    }
    const last = three[2];
    await go('guide/0/2/grid');
    await ready('guide');
    const box = page.locator(`.ev[data-sid="${last.sid}"][data-eid="${last.eid}"]`);
    await box.click();
    await page.locator('#event-dialog button', { hasText: 'この番組を予約する' }).click();
    const state = page.locator('#event-dialog .reservation-state[data-mark="×"]');
    await state.waitFor();
    for (const other of three.slice(0, 2)) assert.match(await state.textContent(), new RegExp(other.title.slice(0, 6).replace(/[[\]()]/g, '.')));
    await page.locator('#toast.failed', { hasText: '録画できません' }).waitFor();
    await page.keyboard.press('Escape');
    await page.locator(`.ev.rsv-conflict[data-sid="${last.sid}"][data-eid="${last.eid}"]`).waitFor();
    assert.equal(await box.locator('.ev-mark [aria-hidden]').textContent(), '×');
    // The other two keep the ordinary mark.
    const first = page.locator(`.ev[data-sid="${three[0].sid}"][data-eid="${three[0].eid}"]`);
    assert.equal(await first.evaluate((node) => node.classList.contains('rsv-conflict')), false);
    await hideToast();
  });

  it('sends one request for a double click, never puts cancel where reserve was, and undoes a cancel', async () => {
    const columns = await dayEvents(page, 5);
    const event = columns[3].find((e) => new Date(e.start * 1000).getHours() === 10) || columns[3][20];
    await go('guide/0/5/grid');
    await ready('guide');
    await page.locator(`.ev[data-sid="${event.sid}"][data-eid="${event.eid}"]`).click();
    const reserve = page.locator('#event-dialog button', { hasText: 'この番組を予約する' });
    await reserve.waitFor();
    const spot = await reserve.boundingBox();
    const sent = await requestsDuring(page, '/api/programRegist', async () => {
      await reserve.dblclick();
      await page.locator('#event-dialog button', { hasText: '予約を取り消す' }).waitFor();
    });
    assert.equal(sent.length, 1, sent.join('\n'));
    assert.equal(await page.locator('#messages .message').count(), 0);
    const under = await page.evaluate(({ x, y }) => document.elementFromPoint(x, y).closest('button')?.textContent,
      { x: spot.x + spot.width / 2, y: spot.y + spot.height / 2 });
    assert.notEqual(under, '予約を取り消す');
    await hideToast();
    await page.locator('#event-dialog button', { hasText: '予約を取り消す' }).click();
    await page.locator('#toast button', { hasText: '元に戻す' }).click();
    await page.locator('#event-dialog button', { hasText: '予約を取り消す' }).waitFor();
    assert.ok((await reservations()).some((r) => r.sid === event.sid && r.eid === event.eid), 'undone');
    await page.keyboard.press('Escape');
    await hideToast();
  });

  it('draws the detail from the newest answer when an older one comes late', async () => {
    const columns = await dayEvents(page, 5);
    const event = columns[2].find((e) => new Date(e.start * 1000).getHours() === 14) || columns[2][25];
    assert.equal(await change(page, '/api/programRegist', { num: 0, sid: event.sid, eid: event.eid, selected: 1 }), '1');
    await go('guide/0/5/grid');
    await ready('guide');
    await page.locator(`.ev[data-sid="${event.sid}"][data-eid="${event.eid}"]`).click();
    const cancel = page.locator('#event-dialog button:not([data-old])', { hasText: '予約を取り消す' });
    await cancel.waitFor();
    // The detail as the server answers it once the cancel is done.
    const cancelled = await page.evaluate(([sid, eid]) => import('/js/api.js')
      .then((api) => api.apiJson('/api/eventDetail', { sid, eid })), [event.sid, event.eid]);
    cancelled[4] = 0;
    // The cancel's own refill gets that answer, but only after the undo's
    // refill has drawn.
    let release;
    const gate = new Promise((resolve) => { release = resolve; });
    let held = false;
    await page.route('**/api/eventDetail?*', async (route) => {
      if (held) return route.continue();
      held = true;
      await gate;
      await route.fulfill({ status: 200, contentType: 'text/plain; charset=utf-8', body: `\ufeff${JSON.stringify(cancelled)}` });
    });
    const frame = () => page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 50))));
    try {
      await cancel.click();
      await page.locator('#toast button', { hasText: '元に戻す' }).waitFor();
      await page.evaluate(() => document.querySelectorAll('#event-dialog button').forEach((b) => { b.dataset.old = ''; }));
      const undone = page.waitForResponse((response) => response.url().includes('/api/eventDetail'));
      await page.locator('#toast button', { hasText: '元に戻す' }).click();
      await undone;
      await cancel.waitFor();
      const late = page.waitForResponse((response) => response.url().includes('/api/eventDetail'));
      release();
      await late;
      await frame();
      assert.equal(await cancel.count(), 1);
      assert.equal(await page.locator('#event-dialog button', { hasText: 'この番組を予約する' }).count(), 0);
    } finally {
      release();
      await page.unroute('**/api/eventDetail?*');
    }
    await page.keyboard.press('Escape');
    await hideToast();
    assert.equal(await change(page, '/api/programDelete', { num: 0, sid: event.sid, eid: event.eid }), '1');
  });

  it('asks before saving a rule with an empty keyword from the rules dialog', async () => {
    await go('rules');
    await ready('rules');
    await page.click('#rule-add');
    await page.fill('#rule-keyword', '');
    confirmAnswer = false;
    confirms.length = 0;
    const sent = await requestsDuring(page, '/api/autoprogRegist', async () => {
      await page.click('#rule-submit');
      await page.waitForTimeout(300);
    });
    confirmAnswer = true;
    assert.equal(sent.length, 0);
    assert.equal(confirms.length, 1);
    assert.ok(await page.locator('#rule-dialog').evaluate((d) => d.open), 'the dialog stays open');
    await page.keyboard.press('Escape');
  });

  it('reads full-width spaces and minus signs as the ASCII ones and names the channel choice', async () => {
    const cases = [
      ['ニュース　－気象', (titles) => titles.every((t) => t.includes('ニュース') && !t.includes('気象'))],
      ['ニュース　気象', (titles) => titles.every((t) => t.includes('ニュース') && t.includes('気象'))],
      ['ニュース −気象', (titles) => titles.every((t) => !t.includes('気象'))],
    ];
    for (const [keyword, check] of cases) {
      await go('search');
      await page.fill('#search-keyword', keyword);
      await page.click('#search-form button[type=submit]');
      await ready('search');
      const titles = await page.$$eval('#search-results .result .title', (nodes) => nodes.map((n) => n.textContent));
      assert.ok(titles.length > 0, `nothing for ${keyword}`);
      assert.ok(check(titles), `${keyword}: ${titles.join(' / ')}`);
      // A typed search starts from すべて, as a link does.
      assert.match(await page.locator('#search-summary').textContent(), /^すべてで/);
    }
  });

  it('starts programme text at the top of its box and keeps the now label off start times', async () => {
    for (const p of [page, handset]) {
      await go('guide/0/0/grid', p);
      await ready('guide', p);
      // A box cut by the top has its text moved once the day is painted.
      const measure = () => {
        const offsets = [];
        // A box that began above the visible part starts its text at the
        // top of what is seen of it, below the channel heads.
        const seen = document.querySelector('.heads').getBoundingClientRect().bottom;
        for (const box of document.querySelectorAll('.ev')) {
          const outer = box.getBoundingClientRect();
          if (outer.height < 40 || outer.bottom - seen < 40) continue;
          offsets.push(box.querySelector('.ev-time').getBoundingClientRect().top - Math.max(outer.top, seen));
        }
        const label = document.querySelector('.now-label:not([hidden])');
        const l = label && label.getBoundingClientRect();
        const covered = l ? Array.from(document.querySelectorAll('.ev-time')).filter((t) => {
          const r = t.getBoundingClientRect();
          return r.left < l.right && r.right > l.left && r.top < l.bottom && r.bottom > l.top;
        }).map((t) => t.textContent) : ['no now label'];
        return { worst: Math.max(...offsets), count: offsets.length, covered };
      };
      await p.waitForFunction(`(${measure})().worst <= 6`).catch(() => {});
      const report = await p.evaluate(`(${measure})()`);
      assert.ok(report.count > 0);
      assert.ok(report.worst <= 6, `start time ${report.worst} px below the top of its box`);
      assert.deepEqual(report.covered, []);
    }
  });

  it('keeps every control of every phone view at least 44 × 44 px, with readable boxes and compact cards', async () => {
    const p = handset;
    const views = [
      ['guide-grid', 'guide/0/0/grid'], ['reservations', 'reservations'], ['rules', 'rules'], ['guide', 'guide/0/0'],
      ['today', 'today'],
    ];
    for (const [name, hash] of views) {
      await go(hash, p);
      await ready(hash.split('/')[0], p);
      assert.deepEqual(await smallControls(p), [], name);
      await shoot(`${name}-phone`, p);
    }
    // In the grid a quarter-hour programme is tall enough to tap.
    await go('guide/0/1/grid', p);
    await ready('guide', p);
    const short = await p.$$eval('.ev', (boxes) => boxes
      .filter((b) => Number(b.dataset.end) - Number(b.dataset.start) >= 15 * 60 && b.getBoundingClientRect().height < 44)
      .map((b) => b.title));
    assert.deepEqual(short, []);
    // The search with results, and each dialog.
    await go('search', p);
    await p.fill('#search-keyword', 'ニュース');
    await p.click('#search-form button[type=submit]');
    await ready('search', p);
    assert.deepEqual(await smallControls(p), [], 'search');
    await shoot('search-phone', p);
    await p.locator('#search-results .result .title').first().tap();
    await p.locator('#event-dialog .facts').waitFor();
    assert.deepEqual(await smallControls(p), [], 'detail');
    await shoot('detail-phone', p);
    await p.keyboard.press('Escape');
    await go('reservations', p);
    await ready('reservations', p);
    const heights = await p.$$eval('#rsv-body tr:not(.mark-conflict)', (rows) => rows.map((r) => r.getBoundingClientRect().height));
    assert.ok(Math.max(...heights) <= 260, `reservation cards up to ${Math.max(...heights)} px`);
    await p.click('#rsv-add');
    assert.deepEqual(await smallControls(p), [], 'time reservation form');
    await shoot('time-form-phone', p);
    await p.keyboard.press('Escape');
    await go('rules', p);
    await ready('rules', p);
    await p.click('#rule-add');
    await p.locator('.rule-preview[data-state="ready"]').waitFor();
    assert.deepEqual(await smallControls(p), [], 'rule form');
    await shoot('rule-form-phone', p);
    await p.keyboard.press('Escape');
  });

  it('keeps the toast off the button just tapped and shows it above an open dialog', async () => {
    for (const p of [page, handset]) {
      const columns = await dayEvents(p, 6);
      const event = columns[4][p === page ? 10 : 12];
      await go('guide/0/6/grid', p);
      await ready('guide', p);
      await p.locator(`.ev[data-sid="${event.sid}"][data-eid="${event.eid}"]`).click();
      const reserve = p.locator('#event-dialog button', { hasText: 'この番組を予約する' });
      await reserve.waitFor();
      const spot = await reserve.boundingBox();
      await reserve.click();
      const toast = await p.locator('#toast:not([hidden])');
      await toast.waitFor();
      const box = await toast.boundingBox();
      const overlaps = box.x < spot.x + spot.width && box.x + box.width > spot.x &&
        box.y < spot.y + spot.height && box.y + box.height > spot.y;
      assert.equal(overlaps, false, 'the toast covers the reserve button');
      // Above the dialog's backdrop: the toast itself is what is there.
      const top = await p.evaluate(({ x, y }) => Boolean(document.elementFromPoint(x, y)?.closest('#toast')),
        { x: box.x + box.width / 2, y: box.y + box.height / 2 });
      assert.ok(top, 'the toast is under the dialog');
      assert.doesNotMatch(await toast.textContent(), /結果/);
      await p.keyboard.press('Escape');
      await hideToast(p);
    }
  });

  it('saves a priority chosen with the arrow keys once and keeps the keyboard in place', async () => {
    await go('reservations');
    await ready('reservations');
    const target = row('重なり一');
    const id = await target.getAttribute('data-id');
    const select = target.locator('td.priority select');
    const sent = await requestsDuring(page, 'priority=', async () => {
      await select.focus();
      for (let i = 0; i < 5; i++) await page.keyboard.press('ArrowDown');
      await page.locator('#toast', { hasText: '優先度' }).waitFor();
      await page.locator('#view-reservations[data-state="ready"]').waitFor();
      await page.waitForTimeout(300);
    });
    assert.equal(sent.length, 1, sent.join('\n'));
    assert.match(sent[0], /priority=5/);
    assert.equal(await page.evaluate(() => document.activeElement.closest('tr')?.dataset.id), id);
    assert.equal(await page.evaluate(() => document.activeElement.tagName), 'SELECT');
    await hideToast();
    // 無効にする and 有効にする keep the keyboard on the button.
    for (const [word, done] of [['無効にする', '無効にしました'], ['有効にする', '有効にしました']]) {
      await row('重なり一').locator('td.actions button', { hasText: word }).focus();
      await page.keyboard.press('Enter');
      await page.locator('#toast', { hasText: done }).waitFor();
      await page.locator(`#rsv-body tr[data-id="${id}"] td.actions button:focus`).waitFor();
      await hideToast();
    }
  });

  it('speaks plainly: outcomes in words, 選択 and 繰り返す explained', async () => {
    await go('reservations');
    await ready('reservations');
    await row('重なり二').locator('td.actions button', { hasText: '無効にする' }).click();
    const said = await toastText();
    assert.match(said, /無効にしました/);
    assert.doesNotMatch(said, /結果|完了/);
    await hideToast();
    await row('重なり二').locator('td.actions button', { hasText: '有効にする' }).click();
    await page.locator('#toast', { hasText: '有効にしました' }).waitFor();
    await hideToast();
    const described = (selector) => page.$eval(selector, (node) => (node.getAttribute('aria-describedby') || '')
      .split(' ').map((id) => document.getElementById(id)?.textContent || '').join(''));
    assert.match(await described('#rsv-body tr td.selected input'), /選択：.{8,}/);
    await page.click('#rsv-add');
    assert.match(await described('#time-repeat'), /繰り返す：.{8,}/);
    assert.match(await described('#time-selected'), /選択：.{8,}/);
    await page.keyboard.press('Escape');
  });

  it('offers only the days the guide has and says plainly when a day has none', async () => {
    await go('guide/0/0');
    await ready('guide');
    const offered = await page.$$eval('#guide-day option', (options) => options.map((o) => Number(o.value)));
    for (const day of offered.filter((d) => d < 0)) {
      const columns = await dayEvents(page, day);
      assert.ok(columns.some((events) => events.length > 0), `day ${day} is offered but empty`);
    }
    assert.ok(offered.includes(0) && offered.includes(1));
    // A day without a guide, reached by its address.
    await go('guide/0/-6/grid');
    await ready('guide');
    const note = page.locator('#guide-empty');
    assert.ok(await note.isVisible());
    assert.match(await note.textContent(), /番組表はもうありません/);
    const box = await note.boundingBox();
    assert.ok(box.y >= 0 && box.y + box.height <= desktop.viewport.height);
  });

  it('opens the phone on today: conflicts first, then what records now, then what comes next', async () => {
    // Something on air now and something tomorrow, both reserved.
    const today = await dayEvents(page, 0);
    const now = Date.now() / 1000;
    // The third channel first, as before; another when its programme is
    // about to end (a run at hh:59 found none with two minutes left there).
    const onAir = [today[2], ...today.filter((_, i) => i !== 2)].flat().find((e) => e.start <= now && e.end > now + 120);
    assert.ok(onAir, 'a programme on air');
    assert.equal(await change(page, '/api/programRegist', { num: 0, sid: onAir.sid, eid: onAir.eid, selected: 1 }), '1');
    await addTimeReservation(page, 1048, at(1, 12, 0), 30, '明日の昼');
    await go('', handset);
    await ready('today', handset);
    assert.ok(await handset.locator('#view-today').isVisible(), 'the phone opens on today');
    const order = await handset.$$eval('#view-today .today-part h3', (heads) => heads.map((h) => h.id));
    assert.deepEqual(order, ['today-conflicts-heading', 'today-now-heading', 'today-next-heading']);
    const conflicts = await handset.$$eval('#today-conflicts .member[data-mark="×"]', (items) => items.map((i) => i.dataset.mark));
    assert.ok(conflicts.length >= 2, conflicts.join());
    assert.match(await handset.locator('#today-now').textContent(), new RegExp(onAir.title.slice(0, 5).replace(/[[\]()]/g, '.')));
    assert.match(await handset.locator('#today-next').textContent(), /明日の昼/);
    // The count of conflicts is on the 予約一覧 tab.
    assert.match(await handset.locator('.views a[data-view="reservations"] .count-badge').textContent(),
      new RegExp(`×${conflicts.length}`));
    await shoot('today-phone', handset);
    await go('today');
    await ready('today');
    await shoot('today-desktop', page);
  });

  it('fixes a conflict from its card and undoes the fix', async () => {
    await go('today');
    await ready('today');
    const member = (id) => page.locator(`#today-conflicts .member[data-id="${id}"]`);
    const id = await page.locator('#today-conflicts .member', { hasText: '重なり三' }).getAttribute('data-id');
    const card = () => page.locator('#today-conflicts .conflict-block').filter({ has: page.locator(`.member[data-id="${id}"]`) });
    await card().locator('.member', { hasText: '重なり一' }).locator('button', { hasText: '無効にする' }).click();
    await page.locator('#toast', { hasText: '「重なり一」を無効にしました' }).waitFor();
    await member(id).waitFor({ state: 'detached' });
    assert.equal((await reservations()).find((r) => String(r.id) === id).mark, '○');
    await page.locator('#toast button', { hasText: '元に戻す' }).click();
    await member(id).waitFor();
    const rows = await reservations();
    assert.equal(rows.find((r) => String(r.id) === id).mark, '×');
    assert.equal(rows.find((r) => r.title === '重なり一').mark, '○');
    await hideToast();
    // Deleting a competitor is undone as well: the reservation comes back.
    await card().locator('.member', { hasText: '重なり二' }).locator('button', { hasText: '削除' }).click();
    await page.locator('#toast', { hasText: '「重なり二」を削除しました' }).waitFor();
    await member(id).waitFor({ state: 'detached' });
    await page.locator('#toast button', { hasText: '元に戻す' }).click();
    await member(id).waitFor();
    assert.ok((await reservations()).some((r) => r.title === '重なり二'));
    await hideToast();
  });

  it('moves the phone guide between channels by swipe and buttons, and between days by buttons', async () => {
    const p = handset;
    await go('guide/0/0', p);
    await ready('guide', p);
    assert.ok(await p.locator('#guide-list').isVisible(), 'a phone starts with the channel list');
    const name = () => p.locator('#guide-ch-name').textContent();
    const first = await name();
    assert.ok(await p.locator('.now-next .ch-item').count() >= 1, 'now and next at the top');
    const swipe = (from, to) => p.evaluate(([x1, x2]) => {
      const target = document.querySelector('#guide-ch-body');
      const touch = (x) => new Touch({ identifier: 1, target, clientX: x, clientY: 400 });
      target.dispatchEvent(new TouchEvent('touchstart', { touches: [touch(x1)], changedTouches: [touch(x1)], bubbles: true }));
      target.dispatchEvent(new TouchEvent('touchend', { touches: [], changedTouches: [touch(x2)], bubbles: true }));
    }, [from, to]);
    await swipe(320, 80);
    const second = await name();
    assert.notEqual(second, first);
    const items = await p.$$eval('#guide-ch-body .day-items .ch-item', (nodes) => nodes.map((n) => Number(n.dataset.sid)));
    assert.ok(items.length > 0);
    await swipe(80, 320);
    assert.equal(await name(), first);
    // A vertical move is a scroll, not a swipe.
    await p.evaluate(() => {
      const target = document.querySelector('#guide-ch-body');
      const touch = (x, y) => new Touch({ identifier: 1, target, clientX: x, clientY: y });
      target.dispatchEvent(new TouchEvent('touchstart', { touches: [touch(200, 600)], changedTouches: [touch(200, 600)], bubbles: true }));
      target.dispatchEvent(new TouchEvent('touchend', { touches: [], changedTouches: [touch(150, 200)], bubbles: true }));
    });
    assert.equal(await name(), first);
    await p.locator('#guide-ch-next').tap();
    assert.equal(await name(), second);
    await p.locator('#guide-next').tap();
    await p.locator('#guide-day').evaluate((select) => select.value === '1' || new Promise((resolve) => {
      select.addEventListener('change', resolve, { once: true });
    }));
    await ready('guide', p);
    assert.equal(await name(), second, 'the channel stays when the day changes');
    assert.match(await p.locator('#guide-ch-body').textContent(), /明日の番組/);
    // The grid is one tap away.
    await p.locator('#guide-layout').tap();
    assert.ok(await p.locator('#guide-scroll').isVisible());
  });

  it('previews the programmes a rule would reserve now, with their reservation state', async () => {
    await go('rules');
    await ready('rules');
    await page.click('#rule-add');
    await page.fill('#rule-keyword', 'うたの広場');
    await page.selectOption('#rule-sid', '131071');
    await page.locator('#rule-preview-status', { hasText: /^すべてで.*予約されます/ }).waitFor();
    await page.locator('.rule-preview[data-state="ready"]').waitFor();
    const shown = await page.$$eval('#rule-preview-list li', (items) => items.map((i) => ({
      sid: Number(i.dataset.sid), eid: Number(i.dataset.eid), start: Number(i.dataset.start),
      title: i.querySelector('.title').textContent, state: i.querySelector('.state').textContent,
    })));
    const asked = Date.now() / 1000;
    const found = await list(page, '/api/eventSearch', { keyword: 'うたの広場', sid: 131071, genre: -1, zonetime: 0, mode: 0 });
    // The same search, less what began between the two. The answer is in
    // start order only: programmes that start together may come in either
    // order, and the preview's cut may fall among them.
    const still = shown.filter((s) => s.start > asked + 1);
    assert.ok(still.length >= 20, `${still.length} shown`);
    assert.deepEqual(still.map((s) => s.start), [...still.map((s) => s.start)].sort((a, b) => a - b));
    const last = still[still.length - 1].start;
    const key = (sid, eid) => `${sid}/${eid}`;
    const rest = found.filter((r) => r[2] > asked + 1 && r[2] <= last);
    const before = (items) => items.filter(([start]) => start < last).map(([, k]) => k).sort();
    assert.deepEqual(before(still.map((s) => [s.start, key(s.sid, s.eid)])), before(rest.map((r) => [r[2], key(r[0], r[1])])));
    const together = new Set(rest.filter((r) => r[2] === last).map((r) => key(r[0], r[1])));
    for (const s of still.filter((item) => item.start === last)) assert.ok(together.has(key(s.sid, s.eid)), key(s.sid, s.eid));
    assert.ok(shown.every((s) => s.title.includes('うたの広場')));
    // One of them reserved shows it.
    const reserved = shown[1];
    assert.equal(await change(page, '/api/programRegist', { num: 0, sid: reserved.sid, eid: reserved.eid, selected: 1 }), '1');
    await page.fill('#rule-keyword', 'うたの広場 ');
    await page.locator(`#rule-preview-list li[data-eid="${reserved.eid}"] .state`, { hasText: '予約済み' }).waitFor();
    assert.match(await page.locator(`#rule-preview-list li[data-eid="${shown[0].eid}"] .state`).textContent(), /未予約/);
    await shoot('rule-form-desktop', page);
    await page.keyboard.press('Escape');
  });

  it('takes desktop screenshots of every view and folds the Korvane banner on a phone', async () => {
    for (const [name, hash] of [['guide', 'guide/0/0'], ['search', 'search'], ['reservations', 'reservations'], ['rules', 'rules']]) {
      await go(hash);
      await ready(hash.split('/')[0]);
      await shoot(`${name}-desktop`, page);
    }
    await go('reservations');
    await ready('reservations');
    await page.click('#rsv-add');
    await shoot('time-form-desktop', page);
    await page.keyboard.press('Escape');
    await go('guide/0/1/grid');
    await ready('guide');
    await page.locator('.ev').nth(40).click();
    await page.locator('#event-dialog .facts').waitFor();
    await shoot('detail-desktop', page);
    await page.keyboard.press('Escape');
    await stack.stopSimulator();
    try {
      await go('today', handset);
      await handset.locator('#korvane-status.absent').waitFor();
      const banner = await handset.locator('#korvane-absent').boundingBox();
      assert.ok(banner.height <= 100, `the banner is ${banner.height} px tall`);
      assert.deepEqual(await smallControls(handset), [], 'Korvane stopped');
      await shoot('korvane-absent-phone', handset);
      await handset.locator('#korvane-fold').tap();
      assert.ok(await handset.locator('#korvane-absent .banner-more').isVisible(), 'the banner unfolds');
    } finally {
      await stack.startSimulator();
    }
  });

  it('raised no script errors', () => {
    assert.deepEqual(pageErrors, []);
  });
});
