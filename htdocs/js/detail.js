// The detail of one programme, in a dialog, with reserve and cancel.
import { apiJson } from './api.js';
import { h, $, clear, turns } from './dom.js';
import { formatSpan, formatLength, genreName, nowSeconds } from './format.js';
import { applyLiveState, changeWords, performChange, showError } from './ui.js';
import { cancelReservation, reserveAndReport } from './reserve.js';
import { loadSchedule, reservationOf } from './schedule.js';
import { conflictNote } from './reservations.js';
import { searchHash } from './address.js';
import { readDetailRow } from './rows.js';

let dialog;
let current = null;
let changing = false;
// What the last reservation made here did to others ({sid, eid, own,
// pushed}): said in the detail for as long as it stays open.
let lastReport = null;
// Fills can overlap (a change's own refill and the one its undo starts).
const fills = turns();

// The open sheet has a place in the history of its own, so that Back (a
// phone's gesture) closes it rather than leaving the view under it. A
// sheet closed otherwise leaves that place as it is (the next sheet takes
// it again): going back from the page itself could undo a step the user
// takes right after.
let sheetEntry = false;

function closeThen(hash) {
  dialog.close();
  location.hash = hash;
}

export function initDetail() {
  dialog = $('#event-dialog');
  window.addEventListener('popstate', () => {
    if (!sheetEntry) return;
    sheetEntry = false;
    if (dialog.open) dialog.close();
  });
  dialog.addEventListener('close', () => {
    sheetEntry = false;
    const opener = current && current.opener;
    current = null;
    lastReport = null;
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

// The core of a title, for a search of the same programme: the name in
// 「」 or 『』 when there is one (アニメ「ほしぞらカフェ」第１７話), else
// the title without its bracketed marks ("[字]", "[再]") and episode
// numbers. A first word alone (アニメ) finds hundreds.
export function searchableTitle(title) {
  const quoted = /[「『]([^」』]+)[」』]/.exec(title);
  const core = (quoted ? quoted[1] : title)
    .replace(/\[[^\]]{1,3}\]/g, ' ')
    .replace(/第[0-9０-９]+[話回]/g, ' ')
    .replace(/[#＃][0-9０-９]+/g, ' ')
    .replace(/[（(][0-9０-９]+[)）]/g, ' ')
    .replace(/[\s\u3000]+/g, ' ').trim();
  return core || title;
}

export async function openDetail(sid, eid, opener) {
  current = { sid, eid, opener };
  const body = $('.dialog-body', dialog);
  clear(body).appendChild(h('p', { class: 'loading' }, '読み込み中…'));
  $('#event-dialog-title').textContent = '番組の詳細';
  if (!dialog.open) {
    dialog.showModal();
    if (!(history.state && history.state.sheet)) history.pushState({ sheet: true }, '');
    sheetEntry = true;
  }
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
  // What has ended cannot be recorded any more: it offers no reservation.
  const ended = event.end <= nowSeconds();
  // Once reserved, the spot the user just tapped holds 閉じる; cancelling
  // is at the other end of the row, so a second tap cannot cancel.
  const reserve = h('button', { type: 'button', class: 'primary', dataset: { change: '' },
    onclick: (e) => change(true, e.currentTarget) }, 'この番組を予約する');
  const cancel = h('button', { type: 'button', class: 'danger', dataset: { change: '' },
    onclick: (e) => change(false, e.currentTarget) }, '予約を取り消す');
  const similarHash = searchHash({ keyword: searchableTitle(event.title) });
  const similar = h('a', { class: 'button', href: similarHash,
    onclick: (e) => { e.preventDefault(); closeThen(similarHash); } }, '似た番組を検索');
  const close = h('button', { type: 'button', class: 'close-detail', onclick: () => dialog.close() }, '閉じる');
  const actions = h('div', { class: 'actions' },
    ended ? [close, similar] : reserved ? [close, similar, cancel] : [reserve, similar, close]);
  const state = h('div', { class: 'reservation-state', 'aria-live': 'polite' });
  clear(body).append(
    h('dl', { class: 'facts' },
      h('dt', null, 'チャンネル'), h('dd', null, event.channel || String(event.sid)),
      h('dt', null, '放送'), h('dd', null, `${formatSpan(event.start, event.end)}（${formatLength(event.end - event.start)}）`),
      h('dt', null, 'ジャンル'), h('dd', null, h('span', { class: `swatch g${event.genre}`, 'aria-hidden': 'true' }), genreName(event.genre)),
      h('dt', null, '予約'), h('dd', { class: reserved ? 'reserved' : '' }, markText(event.mark))),
    ended ? h('p', { class: 'ended-note' }, 'この番組の放送は終わりました。予約はできません。') : '',
    state,
    actions,
    event.outline && h('p', { class: 'outline' }, event.outline),
    event.detail && h('div', { class: 'detail-text' }, event.detail));
  applyLiveState(body);
  if (reserved && event.mark !== 4 && !ended) await showRecordability(state, sid, eid);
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
  // Told as a × of its own is: this reservation took the tuner of others.
  const report = lastReport && lastReport.sid === sid && lastReport.eid === eid ? lastReport : null;
  if (report && report.pushed.length) {
    const title = $('#event-dialog-title').textContent;
    state.append(h('div', { class: 'pushed-note conflict-note' },
      h('strong', null, `この予約のため、${report.pushed.length}件が録画できなくなりました：`),
      h('ul', { class: 'pushed' }, report.pushed.map((other) => h('li', { dataset: { id: other.id } },
        `${formatSpan(other.start, other.start + other.length)} ${other.channel}「${other.title}」`))),
      h('button', { type: 'button', class: 'danger', dataset: { change: '' },
        onclick: async (e) => {
          const button = e.currentTarget;
          button.disabled = true;
          lastReport = null;
          changing = true;
          await cancelReservation(report.own, title).finally(() => { changing = false; });
          if (current && current.sid === sid && current.eid === eid && dialog.open) fillDetail();
        } }, 'この予約を取り消して元に戻す')));
    state.dataset.pushed = String(report.pushed.length);
    applyLiveState(state);
  }
}

async function change(reserve, button) {
  const { sid, eid } = current;
  const title = $('#event-dialog-title').textContent;
  changing = true;
  lastReport = null;
  const done = await (reserve
    ? reserveAndReport({ num: 0, sid, eid, selected: 1 }, { title, button,
      words: { ...changeWords.reserve, done: `「${title}」を予約しました` } }).then((report) => {
      if (report.done && report.own) lastReport = { sid, eid, own: report.own, pushed: report.pushed };
      return report.done;
    })
    : performChange({ ...changeWords.cancel, done: `「${title}」の予約を取り消しました` }, '/api/programDelete',
      { num: 0, sid, eid }, 'program', {
        button,
        undo: { label: '元に戻す', run: () => performChange(changeWords.reserve, '/api/programRegist',
          { num: 0, sid, eid, selected: 1 }, 'program') },
      })).finally(() => { changing = false; });
  if (current && current.sid === sid && current.eid === eid && dialog.open) {
    await fillDetail();
    if (done) $('.actions button', dialog)?.focus();
  }
}
