// The detail of one programme, in a dialog, with reserve and cancel.
import { apiJson } from './api.js';
import { h, $, clear, turns } from './dom.js';
import { formatSpan, formatLength, genreName } from './format.js';
import { applyLiveState, changeWords, performChange, showError, showToast } from './ui.js';
import { loadSchedule, reservationOf } from './schedule.js';
import { conflictNote } from './reservations.js';
import { searchHash } from './address.js';
import { readDetailRow } from './rows.js';

let dialog;
let current = null;
let changing = false;
// Fills can overlap (a change's own refill and the one its undo starts).
const fills = turns();

export function initDetail() {
  dialog = $('#event-dialog');
  dialog.addEventListener('close', () => {
    const opener = current && current.opener;
    current = null;
    if (opener && opener.isConnected) opener.focus();
  });
  // A conflict fixed from the detail's own note shows its new state.
  document.addEventListener('zl:changed', (event) => {
    if (event.detail.what === 'program' && dialog.open && current && !changing) fillDetail();
  });
  // A click on the backdrop closes it, as on a phone one expects.
  dialog.addEventListener('click', (event) => {
    if (event.target === dialog) dialog.close();
  });
}

function markText(mark) {
  if (mark === 4) return '予約済み（無効）';
  if (mark > 0) return '予約済み';
  return '予約なし';
}

// A title without its bracketed marks ("[字]", "[再]"), for a search.
function searchableTitle(title) {
  return title.replace(/\[[^\]]{1,3}\]/g, ' ').replace(/[「」『』]/g, ' ').trim().split(/\s+/)[0] || title;
}

export async function openDetail(sid, eid, opener) {
  current = { sid, eid, opener };
  const body = $('.dialog-body', dialog);
  clear(body).appendChild(h('p', { class: 'loading' }, '読み込み中…'));
  $('#event-dialog-title').textContent = '番組の詳細';
  if (!dialog.open) dialog.showModal();
  await fillDetail();
}

async function fillDetail() {
  const { sid, eid } = current;
  const turn = fills.take();
  const body = $('.dialog-body', dialog);
  let event;
  try {
    event = readDetailRow(await apiJson('/api/eventDetail', { sid, eid }, null));
  } catch (error) {
    if (!fills.current(turn)) return;
    showError(error);
    clear(body).appendChild(h('p', { class: 'error-text' }, '番組情報を読み込めませんでした。'));
    return;
  }
  if (!fills.current(turn) || !current || current.sid !== sid || current.eid !== eid) return;
  if (!event) {
    clear(body).appendChild(h('p', null, 'この番組は番組表にありません。'));
    return;
  }
  $('#event-dialog-title').textContent = event.title || '（番組名なし）';
  const reserved = event.mark > 0;
  // Once reserved, the spot the user just tapped holds 閉じる; cancelling
  // is at the other end of the row, so a second tap cannot cancel.
  const reserve = h('button', { type: 'button', class: 'primary', dataset: { change: '' },
    onclick: (e) => change(true, e.currentTarget) }, 'この番組を予約する');
  const cancel = h('button', { type: 'button', class: 'danger', dataset: { change: '' },
    onclick: (e) => change(false, e.currentTarget) }, '予約を取り消す');
  const similar = h('a', { class: 'button', href: searchHash({ keyword: searchableTitle(event.title) }),
    onclick: () => dialog.close() }, '似た番組を検索');
  const close = h('button', { type: 'button', class: 'close-detail', onclick: () => dialog.close() }, '閉じる');
  const actions = h('div', { class: 'actions' }, reserved ? [close, similar, cancel] : [reserve, similar, close]);
  const state = h('div', { class: 'reservation-state', 'aria-live': 'polite' });
  clear(body).append(
    h('dl', { class: 'facts' },
      h('dt', null, 'チャンネル'), h('dd', null, event.channel || String(event.sid)),
      h('dt', null, '放送'), h('dd', null, `${formatSpan(event.start, event.end)}（${formatLength(event.end - event.start)}）`),
      h('dt', null, 'ジャンル'), h('dd', null, h('span', { class: `swatch g${event.genre}`, 'aria-hidden': 'true' }), genreName(event.genre)),
      h('dt', null, '予約'), h('dd', { class: reserved ? 'reserved' : '' }, markText(event.mark))),
    state,
    actions,
    event.outline && h('p', { class: 'outline' }, event.outline),
    event.detail && h('div', { class: 'detail-text' }, event.detail));
  applyLiveState(body);
  if (reserved && event.mark !== 4) await showRecordability(state, sid, eid);
}

// Whether the reservation can record, from the reservation list: a
// conflict is said at once, with the reservations it competes with.
async function showRecordability(state, sid, eid) {
  let schedule;
  try {
    schedule = await loadSchedule();
  } catch (error) {
    return;
  }
  if (!current || current.sid !== sid || current.eid !== eid || !state.isConnected) return;
  const index = reservationOf(schedule, sid, eid);
  if (index < 0) return;
  const row = schedule.rows[index];
  if (row.mark === '×') {
    state.replaceChildren(conflictNote(row, schedule.advice[index], `detail-${row.id}`));
    state.dataset.mark = '×';
    applyLiveState(state);
  } else if (row.mark === '○') {
    state.replaceChildren(h('p', { class: 'ok-note' }, '録画できます。'));
    state.dataset.mark = '○';
  }
}

async function change(reserve, button) {
  const { sid, eid } = current;
  const title = $('#event-dialog-title').textContent;
  changing = true;
  const done = await (reserve
    ? performChange(changeWords.reserve, '/api/programRegist', { num: 0, sid, eid, selected: 1 }, 'program',
      { button })
    : performChange({ ...changeWords.cancel, done: `「${title}」の予約を取り消しました` }, '/api/programDelete',
      { num: 0, sid, eid }, 'program', {
        button,
        undo: { label: '元に戻す', run: () => performChange(changeWords.reserve, '/api/programRegist',
          { num: 0, sid, eid, selected: 1 }, 'program') },
      })).finally(() => { changing = false; });
  if (current && current.sid === sid && current.eid === eid && dialog.open) {
    await fillDetail();
    if (done && reserve && $('.reservation-state[data-mark="×"]', dialog)) {
      showToast('予約しましたが、重なる予約が多く録画できません。詳細の案内を見てください。', false);
    }
    if (done) $('.actions button', dialog)?.focus();
  }
}
