// A reservation made (from a programme's detail, a search result or the
// time form) and what it did to the others. Korvane gives tuners in order
// of start, so a new reservation that starts earlier can take the tuner a
// later one had: that one turns from ○ to ×, and the user has to be told
// which, with a way back.
import { applyLiveState, changeWords, performChange, showToast } from './ui.js';
import { loadSchedule } from './schedule.js';
import { formatDateTime } from './format.js';

// The reservations that could record before and cannot now, the new one
// itself left out (its own × is told as such).
export function pushedOut(before, after, ownId) {
  if (!before || !after) return [];
  const could = new Set(before.rows.filter((row) => row.mark === '○').map((row) => row.id));
  return after.rows.filter((row) => row.mark === '×' && row.id !== ownId && could.has(row.id));
}

export function pushedText(rows) {
  return rows.map((row) => `${formatDateTime(row.start)}「${row.title}」`).join('、');
}

// Finds the reservation a change made or changed: the one of the guide
// event, the one edited, or the one that was not there before.
function ownRow(before, after, params) {
  if (!after) return null;
  if (params.num) return after.rows.find((row) => row.id === params.num) || null;
  if (params.eid) return after.rows.find((row) => row.sid === params.sid && row.eid === params.eid) || null;
  const old = new Set(before ? before.rows.map((row) => row.id) : []);
  return after.rows.find((row) => !old.has(row.id) && row.sid === params.sid && row.start === params.begin) || null;
}

// Takes a new reservation back: the undo of one that pushed others out.
export function cancelReservation(row, title) {
  return performChange({ ...changeWords.cancel, done: `「${title}」の予約を取り消しました` }, '/api/programDelete',
    { num: row.id, sid: row.sid, eid: row.eid }, 'program');
}

// Sends the reservation (`params` of /api/programRegist) and reports the
// outcome in the toast: done, done but this one cannot record, or done but
// these others no longer can (with an undo). Resolves to {done, own,
// pushed}. `words.done` is the whole sentence of success, title and all.
// Reservations being made, by their parameters: a double click must send
// one, and the list read before the change opens a gap for a second.
const making = new Set();

export async function reserveAndReport(params, { title, button, words = changeWords.reserve }) {
  const key = JSON.stringify(params);
  if (making.has(key)) return { done: false, own: null, pushed: [] };
  making.add(key);
  if (button) button.disabled = true;
  let before;
  let done;
  try {
    before = await loadSchedule().catch(() => null);
    done = await performChange(words, '/api/programRegist', params, 'program', { button, quiet: true });
  } finally {
    making.delete(key);
    // A change refused before it was sent leaves its button as the
    // state of the two programs says.
    if (button && !button.hasAttribute('aria-busy')) applyLiveState(button.parentNode || document);
  }
  if (!done) return { done, own: null, pushed: [] };
  const after = await loadSchedule().catch(() => null);
  const own = ownRow(before, after, params);
  const pushed = pushedOut(before, after, own && own.id);
  if (pushed.length) {
    // An edit has no simple way back; a new reservation is taken back.
    const undo = own && !params.num ? { label: '元に戻す', run: () => cancelReservation(own, title || own.title) } : undefined;
    showToast(`${words.done}。そのため${pushed.length}件が録画できなくなりました：${pushedText(pushed)}`, false, undo);
  } else if (own && own.mark === '×') {
    showToast(`${words.done}が、重なる予約が多く録画できません。予約一覧の案内を見てください。`, false);
  } else {
    showToast(words.done, true);
  }
  return { done, own, pushed };
}
