// The reservation list and what its marks mean for the user: which
// reservations keep a × one from recording, what would free a tuner for
// it, and the count of conflicts shown on the 予約一覧 tab.
import { apiList } from './api.js';
import { $, h } from './dom.js';
import { tunerPool } from './service_key.js';
import { readReservationRow } from './rows.js';

// The server lists reservations by start, higher priority first at the
// same start, and measures each against every enabled reservation of its
// pool listed before it (overlap in whole minutes, touching ends do not
// count). So a × reservation competes with exactly those, and disabling or
// deleting any one of them takes one away from its count.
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

// How many reservations of a pool may run at once. The list does not say;
// it is an even number from 2 up (two per tuner Korvane reports, plus two),
// more than any ○ reservation's competitors and at most any ×'s.
function estimateCapacity(list, competitors) {
  let capacity = 2;
  let ceiling = Infinity;
  list.forEach((row, i) => {
    if (row.mark === '○') while (capacity <= competitors[i].length) capacity += 2;
    if (row.mark === '×') ceiling = Math.min(ceiling, competitors[i].length);
  });
  return Math.max(1, Math.min(capacity, ceiling));
}

// What frees a tuner for a × reservation: `needed` of its competitors
// disabled or deleted, or, where some start at the same second and only
// the order among them decides, a priority above theirs.
function conflictAdvice(row, competitors, capacity) {
  const needed = Math.max(1, competitors.length - capacity + 1);
  const sameStart = competitors.filter((other) => other.start === row.start);
  const earlier = competitors.length - sameStart.length;
  let priority = null;
  if (sameStart.length && earlier < capacity) {
    const above = Math.max(...sameStart.map((other) => other.priority)) + 1;
    // Raising it puts this one first among them; the last of them, measured
    // after it, is the one that cannot record then.
    priority = { value: above, displaced: sameStart[sameStart.length - 1] };
  }
  return { needed, competitors, priority };
}

export function adviceText(advice) {
  const parts = [];
  parts.push(advice.needed === 1
    ? '録画するには、次の予約のどれか1件を無効にするか削除してください。'
    : `録画するには、次の予約のうち${advice.needed}件を無効にするか削除してください。`);
  if (advice.priority) {
    parts.push(`同じ時刻に始まる予約とは優先度で順番が決まります。優先度を${advice.priority.value}以上にすると、` +
      `この予約が先に録画され、代わりに「${advice.priority.displaced.title}」が録画できなくなります。`);
  }
  return parts;
}

// The whole list with its analysis: {rows, competitors, capacity,
// advice (by row index, for × rows), conflicts}.
function analyse(rows) {
  const competitors = findCompetitors(rows);
  const capacity = estimateCapacity(rows, competitors);
  const advice = rows.map((row, i) => (row.mark === '×' ? conflictAdvice(row, competitors[i], capacity) : null));
  const conflicts = rows.filter((row) => row.mark === '×').length;
  return { rows, competitors, capacity, advice, conflicts };
}

// Fetches and analyses the list, and keeps the tab's count of conflicts.
export async function loadSchedule() {
  const rows = (await apiList('/api/programList')).map(readReservationRow).filter(Boolean);
  const schedule = analyse(rows);
  showConflictCount(schedule.conflicts);
  return schedule;
}

function showConflictCount(count) {
  const link = $('.views a[data-view="reservations"]');
  if (!link) return;
  let badge = link.querySelector('.count-badge');
  if (!count) {
    if (badge) badge.remove();
    return;
  }
  if (!badge) {
    badge = h('span', { class: 'count-badge' });
    link.appendChild(badge);
  }
  badge.replaceChildren(h('span', { 'aria-hidden': 'true' }, `×${count}`),
    h('span', { class: 'visually-hidden' }, `（録画できない予約${count}件）`));
}

// The reservation of a guide event, when the list has one.
export function reservationOf(schedule, sid, eid) {
  if (!schedule || !eid) return -1;
  return schedule.rows.findIndex((row) => row.sid === sid && row.eid === eid);
}
