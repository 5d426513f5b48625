// 予約一覧: the reservations Korvane will still start, each with its mark
// (○ recordable, × conflict, ― disabled, ？ gone from the guide); a
// conflict names the reservations it competes with. Reservations can be
// switched on and off, selected, given a priority, edited (time
// reservations) and deleted; a time reservation is made with a form.
import { apiList } from './api.js';
import { h, $, clear, uniqueId } from './dom.js';
import { formatDateTime, formatSpan, formatLength, formatTime, fromLocalInput, nowSeconds, toLocalInput, tunerPool } from './format.js';
import { fillChannelSelect } from './channels.js';
import { applyLiveState, performChange, showError } from './ui.js';

const marks = {
  '○': { name: 'recordable', text: '録画できます' },
  '×': { name: 'conflict', text: '重なる予約が多く録画できません' },
  '―': { name: 'disabled', text: '無効' },
  '？': { name: 'missing', text: '番組表に見つかりません' },
};

let root;
let rows = [];
let loadToken = 0;

export function initReservations(section) {
  root = section;
  $('#rsv-refresh', root).addEventListener('click', loadReservations);
  $('#rsv-add', root).addEventListener('click', (event) => openTimeForm(null, event.currentTarget));
  initTimeForm();
  document.addEventListener('zl:changed', (event) => {
    if (event.detail.what === 'program' && !root.hidden) loadReservations();
  });
}

export function showReservations() {
  loadReservations();
}

function readRow(row) {
  if (!Array.isArray(row) || row.length < 11) return null;
  return {
    id: Number(row[0]), sid: Number(row[1]), eid: Number(row[2]), start: Number(row[3]),
    length: Number(row[4]), channel: String(row[5] ?? ''), title: String(row[6] ?? ''),
    repeat: Number(row[7]) || 0, selected: Number(row[8]) || 0, priority: Number(row[9]) || 0,
    mark: String(row[10] ?? ''),
  };
}

// Reservations share the tuners of their pool minute by minute; each one is
// measured against those listed before it (earlier, or higher priority at
// the same start), so a conflict competes with the earlier overlapping ones.
export function findCompetitors(list) {
  const minute = (seconds) => Math.floor(seconds / 60) * 60;
  const spans = list.map((row) => ({ start: minute(row.start), end: minute(row.start + row.length) }));
  return list.map((row, i) => {
    if (row.mark === '―') return [];
    const competitors = [];
    for (let j = 0; j < i; j++) {
      const other = list[j];
      if (other.mark === '―' || tunerPool(other.sid) !== tunerPool(row.sid)) continue;
      if (spans[j].end > spans[i].start && spans[j].start < spans[i].end) competitors.push(other);
    }
    return competitors;
  });
}

export async function loadReservations() {
  const token = ++loadToken;
  const status = $('#rsv-status', root);
  const body = $('#rsv-body', root);
  status.textContent = '読み込み中…';
  root.dataset.state = 'loading';
  body.setAttribute('aria-busy', 'true');
  let list;
  try {
    list = (await apiList('/api/programList')).map(readRow).filter(Boolean);
  } catch (error) {
    if (token !== loadToken) return;
    showError(error);
    status.textContent = '予約一覧を読み込めませんでした。';
    root.dataset.state = 'failed';
    body.removeAttribute('aria-busy');
    return;
  }
  if (token !== loadToken) return;
  rows = list;
  const competitors = findCompetitors(rows);
  // The other way round: which conflicts each reservation pushes out.
  const pushedOut = rows.map(() => []);
  rows.forEach((row, i) => {
    if (row.mark !== '×') return;
    for (const other of competitors[i]) pushedOut[rows.indexOf(other)].push(row);
  });
  clear(body).append(...rows.map((row, i) => reservationRow(row, competitors[i], pushedOut[i])));
  $('.rsv-table', root).hidden = rows.length === 0;
  body.removeAttribute('aria-busy');
  const conflicts = rows.filter((row) => row.mark === '×').length;
  status.textContent = rows.length === 0 ? '予約はありません。'
    : `${rows.length}件の予約` + (conflicts ? `（うち${conflicts}件は重なりのため録画できません）` : '');
  $('#rsv-empty', root).hidden = rows.length !== 0;
  applyLiveState(body);
  root.dataset.state = 'ready';
}

function describe(row) {
  return `${formatDateTime(row.start)} ${row.channel}「${row.title}」`;
}

function reservationRow(row, competitors, pushedOut) {
  const mark = marks[row.mark] || { name: 'unknown', text: row.mark };
  const disabled = row.mark === '―';
  const titleId = uniqueId('rsv-title');
  let note = null;
  if (row.mark === '×') {
    note = h('div', { class: 'conflict-note' },
      h('strong', null, '録画できません：'),
      'チューナーの数を超えて重なっています。先に録画される予約：',
      h('ul', null, competitors.map((other) => h('li', null,
        `${formatSpan(other.start, other.start + other.length)} ${other.channel}「${other.title}」`))),
      '優先度を上げるか、重なる予約を無効にしてください。');
  } else if (pushedOut.length) {
    note = h('div', { class: 'overlap-note' },
      `重なる予約${pushedOut.length === 1 ? '' : `${pushedOut.length}件`}より先に録画されます：`,
      pushedOut.map((other) => `「${other.title}」`).join(''));
  } else if (row.mark === '？') {
    note = h('div', { class: 'missing-note' }, '番組表にこの番組が見つかりません。放送時間が変わった可能性があります。');
  }
  const selected = h('input', {
    type: 'checkbox', checked: row.selected !== 0, dataset: { change: '' },
    'aria-label': `選択：${row.title}`,
    onchange: (event) => performChange(event.target.checked ? '選択' : '選択の解除', '/api/programRegist',
      { num: row.id, selected: event.target.checked ? 1 : 0 }, 'program'),
  });
  const priorityValues = [0, 1, 2, 3, 4, 5, 6, 7, 8, 9];
  if (!priorityValues.includes(row.priority)) priorityValues.push(row.priority);
  const priority = h('select', {
    dataset: { change: '' }, 'aria-label': `優先度：${row.title}`,
    onchange: (event) => performChange('優先度の変更', '/api/programRegist',
      { num: row.id, priority: Number(event.target.value) }, 'program'),
  }, priorityValues.sort((a, b) => a - b).map((value) => h('option', { value: String(value), selected: value === row.priority }, String(value))));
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
    h('td', { class: 'priority', dataset: { label: '優先度' } }, priority),
    h('td', { class: 'actions', dataset: { label: '操作' } },
      h('button', { type: 'button', dataset: { change: '' }, 'aria-label': `${disabled ? '有効にする' : '無効にする'}：${row.title}`,
        onclick: () => performChange(disabled ? '有効にする' : '無効にする', '/api/programRegist',
          { num: row.id, invalid: disabled ? 0 : 1 }, 'program') }, disabled ? '有効にする' : '無効にする'),
      row.eid === 0 && h('button', { type: 'button', dataset: { change: '' }, 'aria-label': `編集：${row.title}`,
        onclick: (event) => openTimeForm(row, event.currentTarget) }, '編集'),
      h('button', { type: 'button', class: 'danger', dataset: { change: '' }, 'aria-label': `削除：${row.title}`,
        onclick: () => {
          if (!window.confirm(`この予約を削除しますか？\n${describe(row)}`)) return;
          performChange('予約の削除', '/api/programDelete', { num: row.id, sid: row.sid, eid: row.eid }, 'program');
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
  error.textContent = '';
  const params = {
    num: editing ? editing.id : 0, sid, begin, length: minutes * 60, title,
    repeat: field(form, 'repeat').checked ? 1 : 0, selected: field(form, 'selected').checked ? 1 : 0,
  };
  if (!editing) params.eid = 0;
  const done = await performChange(editing ? '予約の変更' : '時間指定の予約', '/api/programRegist', params, 'program');
  if (done) timeDialog.close();
  else error.textContent = '予約できませんでした。内容を確かめてもう一度送ってください。';
}
