// 今日: what needs the user first. Reservations that cannot record (each
// with what would free a tuner, fixable in place), what should be recording
// now, then the coming reservations of today and tomorrow.
import { apiList } from './api.js';
import { h, $, clear, turns } from './dom.js';
import { formatDateTime, formatTime, nowSeconds } from './format.js';
import { channelNames, loadChannels } from './channels.js';
import { applyLiveState, showError } from './ui.js';
import { loadSchedule } from './schedule.js';
import { restoreFocus, restoreReservation, trackFocus } from './reservations.js';
import { conflictBlock, conflictBlocks } from './conflicts.js';
import { openDetail } from './detail.js';
import { readTimetableRow } from './rows.js';

let root;
const loads = turns();
let focusKey = () => null;

const markWords = { '○': '録画できます', '×': '録画できません', '―': '無効', '？': '番組表に見つかりません' };

export function initToday(section) {
  root = section;
  focusKey = trackFocus(root);
  document.addEventListener('zl:changed', (event) => {
    if (event.detail.what === 'program' && !root.hidden) loadToday();
  });
  root.addEventListener('click', (event) => {
    const open = event.target.closest('.today-open');
    if (open) openDetail(Number(open.dataset.sid), Number(open.dataset.eid), open);
  });
}

export function showToday() {
  loadToday();
}

function titleControl(sid, eid, title) {
  const text = title || '（番組名なし）';
  // A time reservation has no guide event to open.
  return eid ? h('button', { type: 'button', class: 'link today-open', dataset: { sid, eid } }, text)
    : h('span', { class: 'today-title' }, text);
}

function rowItem(row) {
  return h('li', { class: `today-item mark-${row.mark === '○' ? 'recordable' : row.mark === '―' ? 'disabled' : 'other'}`,
    dataset: { id: row.id, mark: row.mark } },
  h('p', { class: 'today-line' },
    h('span', { class: 'mark-sign', 'aria-hidden': 'true' }, row.mark), ' ',
    h('span', { class: 'when' }, `${formatDateTime(row.start)}〜${formatTime(row.start + row.length)}`), ' ',
    h('span', { class: 'channel' }, row.channel), ' ', titleControl(row.sid, row.eid, row.title), ' ',
    h('span', { class: 'state' }, `（${markWords[row.mark] || row.mark}）`)));
}

function onAirItem(event, channel) {
  return h('li', { class: 'today-item on-air', dataset: { sid: event.sid, eid: event.eid } },
    h('p', { class: 'today-line' },
      h('span', { class: 'when' }, `${formatTime(event.start)}〜${formatTime(event.end)}`), ' ',
      h('span', { class: 'channel' }, channel), ' ', titleControl(event.sid, event.eid, event.title)));
}

// The end of tomorrow, local time.
function endOfTomorrow(now) {
  const d = new Date(now * 1000);
  return Math.floor(new Date(d.getFullYear(), d.getMonth(), d.getDate() + 2).getTime() / 1000);
}

// Reserved programmes on air now. The reservation list holds only those
// still to start, so they are read from today's guide of every channel.
async function onAirNow(now) {
  const channels = await loadChannels(3);
  const [answers, names] = await Promise.all([
    Promise.all(channels.map((channel) => apiList('/api/eventList', { sid: channel.key, day: 0 }).catch(() => []))),
    channelNames(),
  ]);
  const found = [];
  answers.forEach((rows, i) => {
    for (const event of rows.map(readTimetableRow)) {
      if (event && event.mark > 0 && event.mark !== 4 && event.start <= now && event.end > now &&
        !found.some((other) => other.event.sid === event.sid && other.event.eid === event.eid)) {
        // A column holds the channel's other services too: each is named.
        found.push({ event, channel: names.get(event.sid) || channels[i].name });
      }
    }
  });
  return found.sort((a, b) => a.event.start - b.event.start);
}

async function loadToday() {
  const turn = loads.take();
  const status = $('#today-status', root);
  status.textContent = '読み込み中…';
  root.dataset.state = 'loading';
  const now = nowSeconds();
  const running = onAirNow(now).catch((error) => ({ error }));
  let schedule;
  try {
    schedule = await loadSchedule();
  } catch (error) {
    if (!loads.current(turn)) return;
    showError(error);
    status.textContent = '予約一覧を読み込めませんでした。';
    root.dataset.state = 'failed';
    return;
  }
  if (!loads.current(turn)) return;
  const keep = focusKey();
  const { rows } = schedule;
  const conflicts = rows.filter((row) => row.mark === '×');
  const until = endOfTomorrow(now);
  const next = rows.filter((row) => row.mark !== '×' && row.start < until);
  clear($('#today-conflicts', root)).append(...conflictBlocks(schedule).map((block) => conflictBlock(block, {
    focusPrefix: `today-${block.number}`, restore: restoreReservation,
    titleOf: (row) => titleControl(row.sid, row.eid, row.title),
  })));
  if (conflicts.length === 0) $('#today-conflicts', root).appendChild(h('li', { class: 'today-none' }, '録画できない予約はありません。'));
  clear($('#today-next', root)).append(...next.map(rowItem));
  if (next.length === 0) $('#today-next', root).appendChild(h('li', { class: 'today-none' }, '今日と明日の予約はありません。'));
  status.textContent = conflicts.length ? `録画できない予約が${conflicts.length}件あります。` : '予約はすべて録画できます。';
  applyLiveState(root);
  restoreFocus(root, keep);
  const onAir = await running;
  if (!loads.current(turn)) return;
  const list = clear($('#today-now', root));
  if (onAir.error) list.appendChild(h('li', { class: 'today-none' }, '番組表を読み込めませんでした。'));
  else if (onAir.length === 0) list.appendChild(h('li', { class: 'today-none' }, '今録画中のはずの予約はありません。'));
  else list.append(...onAir.map(({ event, channel }) => onAirItem(event, channel)));
  root.dataset.state = 'ready';
}
