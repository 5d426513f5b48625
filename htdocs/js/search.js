// 検索: programmes by keyword (with "-word" to leave titles out), channel or
// channel group, genre and time zone; reserve from a result; keep the
// search as an automatic rule.
import { searchFromAddress, searchHash } from './address.js';
import { apiList } from './api.js';
import { h, $, clear } from './dom.js';
import { formatSpan, formatLength, nowSeconds } from './format.js';
import { loadSchedule, reservationOf } from './schedule.js';
import { reserveAndReport } from './reserve.js';
import { searchFields } from './fields.js';
import { applyLiveState, changeWords, performChange, showError } from './ui.js';
import { openDetail } from './detail.js';
import { allServices } from './service_key.js';
import { readSearchRow } from './rows.js';
import { proposeRule } from './rules.js';

let root;
let fields;
let lastQuery = null;

export function initSearch(section) {
  root = section;
  // A link and a typed search start from the same channel choice.
  fields = searchFields('search', { everyChannel: allServices });
  const form = $('#search-form', root);
  form.prepend(fields.node);
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    const query = fields.read();
    // Each search is a place in the history: reload, Back and Forward
    // bring it again.
    const hash = searchHash(query);
    if (location.hash !== hash) history.pushState(null, '', hash);
    runSearch(query);
  });
  $('#search-save', root).addEventListener('click', saveAsRule);
  root.dataset.state = 'ready';
  document.addEventListener('zl:changed', (event) => {
    if (event.detail.what === 'program' && lastQuery && !root.hidden) runSearch(lastQuery, { quiet: true });
  });
}

export async function showSearch(parts) {
  fields.load();
  const asked = searchFromAddress(parts, allServices);
  if (asked) {
    await fields.write(asked);
    // The address already names this search (its settings left out take
    // the same defaults as the form), so it is kept as it came.
    if (root.hidden) return;
    runSearch(fields.read());
  } else if (!lastQuery) {
    fields.focus();
  }
}

async function runSearch(query, { quiet = false } = {}) {
  lastQuery = query;
  const summary = $('#search-summary', root);
  const list = $('#search-results', root);
  if (!quiet) summary.textContent = '検索中…';
  root.dataset.state = 'loading';
  list.setAttribute('aria-busy', 'true');
  let rows;
  // The reservation list says which reserved results cannot record.
  const scheduled = loadSchedule().catch(() => null);
  let schedule;
  try {
    rows = (await apiList('/api/eventSearch', query)).map(readSearchRow).filter(Boolean);
    schedule = await scheduled;
  } catch (error) {
    showError(error);
    summary.textContent = '検索できませんでした。';
    root.dataset.state = 'failed';
    list.removeAttribute('aria-busy');
    return;
  }
  if (query !== lastQuery) return;
  list.removeAttribute('aria-busy');
  // The channel choice is said: the default is terrestrial channels only.
  const where = `${fields.channelLabel() || 'チャンネル指定'}で`;
  const widen = query.sid !== allServices ? 'チャンネルを「すべて」にすると広く探せます。' : '';
  summary.textContent = rows.length === 0 ? `${where}見つかりませんでした。${widen}`
    : rows.length >= 200 ? `${where}200件を表示しています（それ以上は条件を絞ってください）。`
      : `${where}${rows.length}件見つかりました。`;
  const now = nowSeconds();
  clear(list).append(...rows.map((row) => resultItem(row, schedule, now)));
  applyLiveState(list);
  root.dataset.state = 'ready';
}

// A reserved result's state as the guide shows it: ○ can record, × cannot
// for the overlap, ― switched off.
function reservedState(result, schedule) {
  const index = reservationOf(schedule, result.sid, result.eid);
  const mark = index >= 0 ? schedule.rows[index].mark : '';
  if (mark === '×') return { mark, className: 'conflict', text: '× 予約済み・重なりのため録画できません' };
  if (mark === '―') return { mark, className: 'off', text: '予約済み（無効）' };
  return { mark: mark || '○', className: '', text: '予約済み' };
}

function resultItem(result, schedule, now) {
  const reserved = result.count > 0;
  const ended = result.start + result.length <= now;
  const state = reserved ? reservedState(result, schedule) : null;
  const open = h('button', { type: 'button', class: 'link title',
    onclick: (event) => openDetail(result.sid, result.eid, event.currentTarget) }, result.title || '（番組名なし）');
  const title = result.title || '（番組名なし）';
  // Reserving leaves an inert 予約済み where the button was; cancelling is
  // a separate, smaller control with an undo.
  return h('li', { class: `result${reserved ? ' reserved' : ''}${state && state.className ? ` ${state.className}` : ''}`,
    dataset: { sid: result.sid, eid: result.eid, mark: state ? state.mark : '' } },
    h('div', { class: 'when' }, formatSpan(result.start, result.start + result.length),
      h('span', { class: 'length' }, `（${formatLength(result.length)}）`)),
    h('div', { class: 'channel' }, result.channel),
    h('div', { class: 'what' }, open),
    h('div', { class: 'count' }, reserved ? `予約 ${result.count}件` : '予約なし',
      reserved && h('button', { type: 'button', class: 'danger small', dataset: { change: '' },
        'aria-label': `予約を取り消す：${title}`,
        onclick: (event) => performChange({ ...changeWords.cancel, done: `「${title}」の予約を取り消しました` },
          '/api/programDelete', { num: 0, sid: result.sid, eid: result.eid }, 'program', {
            button: event.currentTarget,
            undo: { label: '元に戻す', run: () => performChange(changeWords.reserve, '/api/programRegist',
              { num: 0, sid: result.sid, eid: result.eid, selected: 1 }, 'program') },
          }) }, '取り消す')),
    h('div', { class: 'actions' },
      reserved
        ? h('span', { class: `done-mark${state.className ? ` ${state.className}` : ''}` }, state.text)
        : ended ? h('span', { class: 'ended-mark' }, '放送終了')
          : h('button', { type: 'button', class: 'primary', dataset: { change: '' }, 'aria-label': `予約する：${title}`,
            onclick: (event) => reserveAndReport({ num: 0, sid: result.sid, eid: result.eid, selected: 1 },
              { title, button: event.currentTarget, words: { ...changeWords.reserve, done: `「${title}」を予約しました` } }) },
          '予約する')));
}

// The rule is shown, with what it would reserve, before it is saved.
function saveAsRule() {
  return proposeRule(fields.read(), $('#search-save', root));
}
