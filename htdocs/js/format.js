// Dates, times and the fixed code tables of the guide (genres, time zones,
// channel groups), in the words the guide uses.
import { allBs, allCs, allServices, allTerrestrial } from './service_key.js';

const weekdays = ['日', '月', '火', '水', '木', '金', '土'];

function pad(n) {
  return String(n).padStart(2, '0');
}

function toDate(seconds) {
  return new Date(seconds * 1000);
}

export function formatTime(seconds) {
  const d = toDate(seconds);
  return `${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

export function formatDay(seconds) {
  const d = toDate(seconds);
  return `${d.getMonth() + 1}/${d.getDate()}(${weekdays[d.getDay()]})`;
}

export function formatDateTime(seconds) {
  return `${formatDay(seconds)} ${formatTime(seconds)}`;
}

export function formatSpan(start, end) {
  return `${formatDateTime(start)}〜${formatTime(end)}`;
}

export function formatLength(seconds) {
  const minutes = Math.round(seconds / 60);
  if (minutes < 60) return `${minutes}分`;
  const rest = minutes % 60;
  return rest ? `${Math.floor(minutes / 60)}時間${rest}分` : `${minutes / 60}時間`;
}

// The value of an <input type="datetime-local"> for a time, and back.
export function toLocalInput(seconds) {
  const d = toDate(seconds);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

export function fromLocalInput(text) {
  const match = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})/.exec(text || '');
  if (!match) return NaN;
  const [, y, mo, d, hh, mm] = match.map(Number);
  return Math.floor(new Date(y, mo - 1, d, hh, mm, 0).getTime() / 1000);
}

// A broadcast day starts at 05:00 local time; between midnight and 05:00 the
// current one is the day that began the calendar day before.
export const dayStartHour = 5;

export function broadcastDayStart(offset, nowMs = Date.now()) {
  const earlier = new Date(nowMs - dayStartHour * 3600 * 1000);
  const start = new Date(earlier.getFullYear(), earlier.getMonth(), earlier.getDate() + offset,
    dayStartHour, 0, 0);
  return Math.floor(start.getTime() / 1000);
}

export function nowSeconds() {
  return Math.floor(Date.now() / 1000);
}

// Genre numbers are the high four bits of the guide's first genre byte.
export const genres = [
  'ニュース・報道', 'スポーツ', '情報・ワイドショー', 'ドラマ', '音楽', 'バラエティ', '映画',
  'アニメ・特撮', 'ドキュメンタリー・教養', '劇場・公演', '趣味・教育', '福祉', '予備', '予備',
  '拡張', 'その他',
];

export function genreName(genre) {
  return genres[genre] ?? 'その他';
}

export const zoneCodes = [
  [0, '指定なし'],
  [1, '午前（0〜11時）'], [2, '午後（12〜23時）'],
  [3, '朝（5〜10時）'], [4, '昼（11〜16時）'], [5, '夜（17〜22時）'], [6, '深夜（23〜4時）'],
  [7, '0〜3時'], [8, '4〜7時'], [9, '8〜11時'], [10, '12〜15時'], [11, '16〜19時'], [12, '20〜23時'],
  [13, '日曜'], [14, '月曜'], [15, '火曜'], [16, '水曜'], [17, '木曜'], [18, '金曜'], [19, '土曜'],
  [20, '平日（月〜金）'], [21, '週末（土・日）'],
];

export function zoneName(code) {
  const found = zoneCodes.find(([value]) => value === code);
  return found ? found[1] : '指定なし';
}

// Channel-group selectors of a search or a rule.
export const groupSelectors = [
  [allTerrestrial, '地上D すべて'], [allBs, 'BS すべて'], [allCs, 'CS すべて'], [allServices, 'すべて'],
];

export const searchModes = [[0, '番組名だけ'], [1, '番組名・概要・詳細']];

export function searchModeName(flag) {
  return flag ? '番組名・概要・詳細' : '番組名だけ';
}
