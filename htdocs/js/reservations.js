// 予約一覧: the reservations Korvane will still start, each with its mark
// (○ recordable, × conflict, ― disabled, ？ gone from the guide); a
// conflict names the reservations it competes with. Reservations can be
// switched on and off, selected, given a priority, edited (time
// reservations) and deleted; a time reservation is made with a form.
import { h, $, $$, clear, uniqueId, turns } from './dom.js';
import { formatDateTime, formatSpan, formatLength, formatTime, fromLocalInput, nowSeconds, toLocalInput } from './format.js';
import { fillChannelSelect } from './channels.js';
import { applyLiveState, changeWords, performChange, showError } from './ui.js';
import { adviceText, loadSchedule } from './schedule.js';
import { reserveAndReport } from './reserve.js';
import { conflictBlock, conflictBlocks, fixButtons } from './conflicts.js';

export { findCompetitors } from './schedule.js';

const marks = {
  '○': { name: 'recordable', text: '録画できます' },
  '×': { name: 'conflict', text: '重なる予約が多く録画できません' },
  '―': { name: 'disabled', text: '無効' },
  '？': { name: 'missing', text: '番組表に見つかりません' },
};

let root;
let rows = [];
const loads = turns();

export function initReservations(section) {
  root = section;
  $('#rsv-refresh', root).addEventListener('click', loadReservations);
  $('#rsv-add', root).addEventListener('click', (event) => openTimeForm(null, event.currentTarget));
  initTimeForm();
  focusKey = trackFocus(root);
  document.addEventListener('zl:changed', (event) => {
    if (event.detail.what === 'program' && !root.hidden) loadReservations();
  });
}

export function showReservations() {
  loadReservations();
}

// Controls that survive a rebuild of the list carry data-focus-key
// ("id:what"); the keyboard goes back to the same one, or to its row.
// A button being run is disabled, which drops the keyboard to <body>; the
// last control focused in the view is the one to go back to then.
export function trackFocus(container) {
  let last = null;
  container.addEventListener('focusin', (event) => { last = event.target.dataset.focusKey || null; });
  return () => {
    const active = document.activeElement;
    if (active && container.contains(active)) return active.dataset.focusKey || null;
    return !active || active === document.body ? last : null;
  };
}
let focusKey = () => null;

export function restoreFocus(container, key) {
  if (!key) return;
  const same = $$('[data-focus-key]', container).find((node) => node.dataset.focusKey === key);
  const row = key.split(':')[0];
  const near = same || $$('[data-focus-key]', container).find((node) => node.dataset.focusKey.startsWith(`${row}:`));
  if (near && !near.disabled) near.focus();
}

async function loadReservations() {
  const turn = loads.take();
  const status = $('#rsv-status', root);
  const body = $('#rsv-body', root);
  status.textContent = '読み込み中…';
  root.dataset.state = 'loading';
  body.setAttribute('aria-busy', 'true');
  let schedule;
  try {
    schedule = await loadSchedule();
  } catch (error) {
    if (!loads.current(turn)) return;
    showError(error);
    status.textContent = '予約一覧を読み込めませんでした。';
    root.dataset.state = 'failed';
    body.removeAttribute('aria-busy');
    return;
  }
  if (!loads.current(turn)) return;
  const keep = focusKey();
  rows = schedule.rows;
  const blocks = conflictBlocks(schedule);
  // Each reservation of an overlap points at its block.
  const blockOf = new Map();
  for (const block of blocks) for (const row of block.rows) blockOf.set(row.id, block.number);
  clear(body).append(...rows.map((row) => reservationRow(row, blockOf.get(row.id))));
  $('.rsv-table', root).hidden = rows.length === 0;
  body.removeAttribute('aria-busy');
  const conflicts = rows.filter((row) => row.mark === '×');
  status.textContent = rows.length === 0 ? '予約はありません。'
    : `${rows.length}件の予約` + (conflicts.length ? `（うち${conflicts.length}件は重なりのため録画できません）` : '');
  // The overlaps at the top of the list, each once, with their fixes.
  const jump = $('#rsv-conflicts', root);
  clear(jump).hidden = conflicts.length === 0;
  if (conflicts.length) {
    jump.append(h('h3', { class: 'blocks-head' }, `録画できない予約 ${conflicts.length}件（重なり${blocks.length}か所）`),
      h('ol', { class: 'conflict-blocks' }, blocks.map((block) => conflictBlock(block, {
        focusPrefix: `block-${block.number}`, restore: restoreReservation,
        titleOf: (row) => h('span', { class: 'title' }, `「${row.title || '（番組名なし）'}」`),
      }))));
  }
  $('#rsv-empty', root).hidden = rows.length !== 0;
  applyLiveState(body);
  restoreFocus(body, keep);
  root.dataset.state = 'ready';
}

function describe(row) {
  return `${formatDateTime(row.start)} ${row.channel}「${row.title}」`;
}

// Disable or delete a reservation, with an undo in the toast: from the
// card of a conflict, where the user frees a tuner for another one.
function competitorButtons(other, focusPrefix) {
  return fixButtons(other, focusPrefix, restoreReservation, '');
}

// A deleted reservation made again as it was: an event reservation from
// its guide event, a time one from its own fields; its priority is set
// afterwards on the new row. (Only enabled ones are offered for deletion
// from a conflict's card, so there is no disabled state to bring back.)
export async function restoreReservation(row) {
  const params = row.eid
    ? { num: 0, sid: row.sid, eid: row.eid, selected: row.selected }
    : { num: 0, eid: 0, sid: row.sid, begin: row.start, length: row.length, title: row.title,
      repeat: row.repeat, selected: row.selected };
  const done = await performChange({ ...changeWords.reserve, done: `「${row.title}」を元に戻しました` },
    '/api/programRegist', params, 'program');
  if (!done || !row.priority) return done;
  const again = (await loadSchedule()).rows.find((other) => other.sid === row.sid && other.eid === row.eid &&
    other.start === row.start && other.title === row.title);
  if (again) {
    await performChange(changeWords.priority, '/api/programRegist', { num: again.id, priority: row.priority }, 'program');
  }
  return done;
}

export function conflictNote(row, advice, focusPrefix) {
  const [first, ...rest] = adviceText(advice);
  return h('div', { class: 'conflict-note' },
    h('strong', null, '録画できません：'), 'チューナーの数を超えて重なっています。',
    h('p', { class: 'advice' }, first),
    h('ul', { class: 'competitors' }, advice.competitors.map((other) => h('li', { dataset: { id: other.id } },
      h('span', { class: 'who' }, `${formatSpan(other.start, other.start + other.length)} ${other.channel}「${other.title}」`,
        other.start === row.start ? `（同じ時刻に開始・優先度 ${other.priority}）` : ''),
      h('span', { class: 'fix' }, competitorButtons(other, focusPrefix))))),
    rest.map((text) => h('p', { class: 'advice priority-advice' }, text)));
}

// The priority is saved once the user has settled on it: arrow keys on a
// closed <select> change it a step at a time, and each step saved would
// rebuild the list under the keyboard.
function prioritySelect(row) {
  const values = [0, 1, 2, 3, 4, 5, 6, 7, 8, 9];
  if (!values.includes(row.priority)) values.push(row.priority);
  let timer = 0;
  let byKey = false;
  const select = h('select', {
    dataset: { change: '', focusKey: `${row.id}:priority` }, 'aria-label': `優先度：${row.title}`,
    'aria-describedby': 'rsv-priority-hint',
  }, values.sort((a, b) => a - b).map((value) => h('option', { value: String(value), selected: value === row.priority }, String(value))));
  const save = () => {
    clearTimeout(timer);
    const value = Number(select.value);
    if (value === row.priority) return;
    row.priority = value;
    performChange({ ...changeWords.priority, done: `「${row.title}」の優先度を${value}にしました` },
      '/api/programRegist', { num: row.id, priority: value }, 'program');
  };
  select.addEventListener('keydown', (event) => {
    byKey = event.key.startsWith('Arrow') || event.key === 'Home' || event.key === 'End' || event.key.startsWith('Page');
    if (event.key === 'Enter') save();
  });
  select.addEventListener('change', () => {
    clearTimeout(timer);
    if (byKey) timer = setTimeout(save, 1500);
    else save();
    byKey = false;
  });
  select.addEventListener('blur', save);
  return select;
}

// A row of an overlap names its block (above the list), where the fix is.
function blockLink(number, conflict) {
  if (!conflict) return h('span', { class: 'tag block-tag' }, `重なり${number}`);
  return h('a', { href: '#reservations', class: 'block-link conflict',
    onclick: (event) => {
      event.preventDefault();
      const block = $(`#rsv-conflicts .conflict-block[data-block="${number}"]`, root);
      if (block) block.scrollIntoView({ block: 'start' });
    } }, `録画できません：重なり${number}の案内へ`);
}

function reservationRow(row, block) {
  const mark = marks[row.mark] || { name: 'unknown', text: row.mark };
  const disabled = row.mark === '―';
  const titleId = uniqueId('rsv-title');
  let note = null;
  if (block) {
    note = blockLink(block, row.mark === '×');
  } else if (row.mark === '？') {
    note = h('div', { class: 'missing-note' }, '番組表にこの番組が見つかりません。放送時間が変わった可能性があります。');
  }
  const selected = h('input', {
    type: 'checkbox', checked: row.selected !== 0, dataset: { change: '', focusKey: `${row.id}:selected` },
    'aria-label': `選択：${row.title}`, 'aria-describedby': 'rsv-selected-hint',
    onchange: (event) => performChange(event.target.checked ? changeWords.select : changeWords.unselect, '/api/programRegist',
      { num: row.id, selected: event.target.checked ? 1 : 0 }, 'program'),
  });
  const toggleWords = disabled ? changeWords.enable : changeWords.disable;
  return h('tr', { class: `rsv-row mark-${mark.name}`, dataset: { id: row.id, sid: row.sid, eid: row.eid, mark: row.mark } },
    h('td', { class: 'mark', dataset: { label: '状態' } },
      h('span', { class: 'mark-sign', 'aria-hidden': 'true' }, row.mark),
      h('span', { class: 'mark-text' }, mark.text)),
    h('td', { class: 'when', dataset: { label: '日時' } },
      formatDateTime(row.start), h('span', { class: 'until' }, `〜${formatTime(row.start + row.length)}`),
      h('span', { class: 'length' }, `（${formatLength(row.length)}）`)),
    h('td', { class: 'channel', dataset: { label: 'チャンネル' } }, row.channel || String(row.sid)),
    h('th', { scope: 'row', class: 'title', dataset: { label: '番組名' } },
      h('span', { id: titleId }, row.title || '（番組名なし）'),
      row.eid === 0 && h('span', { class: 'tag' }, row.repeat ? '時間指定・繰り返し' : '時間指定'),
      note),
    h('td', { class: 'selected', dataset: { label: '選択' } }, h('label', { class: 'choice' }, selected, h('span', { class: 'visually-hidden' }, '選択'))),
    h('td', { class: 'priority', dataset: { label: '優先度' } }, prioritySelect(row)),
    h('td', { class: 'actions', dataset: { label: '操作' } },
      h('button', { type: 'button', dataset: { change: '', focusKey: `${row.id}:toggle` }, 'aria-label': `${toggleWords.doing}：${row.title}`,
        onclick: (event) => performChange({ ...toggleWords, done: `「${row.title}」を${toggleWords.done}` }, '/api/programRegist',
          { num: row.id, invalid: disabled ? 0 : 1 }, 'program', { button: event.currentTarget }) }, toggleWords.doing),
      row.eid === 0 && h('button', { type: 'button', dataset: { change: '', focusKey: `${row.id}:edit` }, 'aria-label': `編集：${row.title}`,
        onclick: (event) => openTimeForm(row, event.currentTarget) }, '編集'),
      h('button', { type: 'button', class: 'danger', dataset: { change: '', focusKey: `${row.id}:delete` }, 'aria-label': `削除：${row.title}`,
        onclick: (event) => {
          if (!window.confirm(`この予約を削除しますか？\n${describe(row)}`)) return;
          performChange({ ...changeWords.remove, done: `「${row.title}」を削除しました` }, '/api/programDelete',
            { num: row.id, sid: row.sid, eid: row.eid }, 'program', { button: event.currentTarget });
        } }, '削除')));
}

// ---- Time reservation form ----

let timeDialog;
let editing = null;
let opener = null;

// Controls by name; "length" would be the collection's own count.
function field(form, name) {
  return form.elements.namedItem(name);
}

function initTimeForm() {
  timeDialog = $('#time-dialog');
  const form = $('#time-form', timeDialog);
  form.addEventListener('submit', submitTimeForm);
  $('#time-cancel', timeDialog).addEventListener('click', () => timeDialog.close());
  timeDialog.addEventListener('close', () => {
    if (opener && opener.isConnected) opener.focus();
  });
}

async function openTimeForm(row, from) {
  editing = row;
  opener = from;
  const form = $('#time-form', timeDialog);
  $('#time-dialog-title').textContent = row ? '時間指定の予約を変更' : '時間指定の予約を追加';
  $('#time-error', timeDialog).textContent = '';
  const nextHour = Math.ceil((nowSeconds() + 60) / 3600) * 3600;
  await fillChannelSelect(field(form, 'sid'), { groups: false, selected: row ? row.sid : undefined }).catch(showError);
  if (row && field(form, 'sid').value !== String(row.sid)) {
    field(form, 'sid').appendChild(h('option', { value: String(row.sid) }, row.channel || String(row.sid)));
    field(form, 'sid').value = String(row.sid);
  }
  field(form, 'begin').value = toLocalInput(row ? row.start : nextHour);
  field(form, 'length').value = String(row ? Math.max(1, Math.round(row.length / 60)) : 60);
  field(form, 'title').value = row ? row.title : '';
  field(form, 'repeat').checked = row ? row.repeat !== 0 : false;
  field(form, 'selected').checked = row ? row.selected !== 0 : true;
  $('#time-submit', timeDialog).textContent = row ? '変更する' : '予約する';
  applyLiveState(timeDialog);
  timeDialog.showModal();
  field(form, 'sid').focus();
}

async function submitTimeForm(event) {
  event.preventDefault();
  const form = event.currentTarget;
  const error = $('#time-error', timeDialog);
  const begin = fromLocalInput(field(form, 'begin').value);
  const minutes = Number(field(form, 'length').value);
  const title = field(form, 'title').value.trim();
  const sid = Number(field(form, 'sid').value);
  if (!Number.isFinite(begin)) { error.textContent = '開始日時を入れてください。'; field(form, 'begin').focus(); return; }
  if (!Number.isInteger(minutes) || minutes < 1 || minutes > 24 * 60) {
    error.textContent = '長さは1〜1440分で入れてください。'; field(form, 'length').focus(); return;
  }
  if (!title) { error.textContent = '番組名を入れてください。'; field(form, 'title').focus(); return; }
  if (!Number.isFinite(sid)) { error.textContent = 'チャンネルを選んでください。'; field(form, 'sid').focus(); return; }
  // A span already begun is never started: Korvane lists and records only
  // reservations still to come, and would keep this one unseen.
  const now = nowSeconds();
  if (begin + minutes * 60 <= now) {
    error.textContent = `この時間はもう終わっています（今は${formatDateTime(now)}）。これからの日時を入れてください。`;
    field(form, 'begin').focus();
    return;
  }
  if (begin < now - 59) {
    error.textContent = `開始日時が過ぎています（今は${formatDateTime(now)}）。始まった録画は時間指定では予約できません。これからの日時を入れてください。`;
    field(form, 'begin').focus();
    return;
  }
  error.textContent = '';
  const params = {
    num: editing ? editing.id : 0, sid, begin, length: minutes * 60, title,
    repeat: field(form, 'repeat').checked ? 1 : 0, selected: field(form, 'selected').checked ? 1 : 0,
  };
  if (!editing) params.eid = 0;
  const words = editing ? { ...changeWords.timeEdit, done: `「${title}」の予約を変更しました` }
    : { ...changeWords.timeAdd, done: `「${title}」を時間指定で予約しました` };
  const { done } = await reserveAndReport(params, { title, button: $('#time-submit', timeDialog), words });
  if (done) timeDialog.close();
  else error.textContent = '予約できませんでした。内容を確かめてもう一度送ってください。';
}
