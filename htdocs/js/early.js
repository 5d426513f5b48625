// Loaded on its own, before the rest of the page's modules: when the page
// opens on the guide, its channel list and the day's programmes are asked
// for at once rather than after every module has arrived and run.
import { apiList } from './api.js';

const requests = new Map();

// The guide's place from the address, as guide.js reads it; a page opened
// without one shows the guide on a wide screen.
function guidePlace() {
  const [name, mode = '0', day = '0'] = location.hash.replace(/^#/, '').split('/');
  const guide = name === 'guide' || (name === '' && !window.matchMedia('(max-width: 760px)').matches);
  const m = Number(mode);
  const d = Number(day);
  if (!guide || !Number.isInteger(m) || m < 0 || m > 3 || !Number.isInteger(d)) return null;
  return { mode: m, day: d };
}

const place = guidePlace();
if (place) {
  const channels = apiList('/api/channelList2', { mode: place.mode });
  requests.set(`channels/${place.mode}`, channels);
  requests.set(`day/${place.mode}/${place.day}`, channels.then((rows) => Promise.all(rows
    .filter((row) => Array.isArray(row) && row.length >= 3 && Number.isFinite(Number(row[0])))
    .map((row) => apiList('/api/eventList', { sid: Number(row[0]), day: place.day, outline: 1 })
      .then((list) => ({ rows: list }), (error) => ({ error }))))));
  // Unused answers are not kept: a later change would make them stale.
  setTimeout(() => requests.clear(), 10000);
}

// The request started here for `key`, once; null when there is none.
export function takeEarly(key) {
  const request = requests.get(key) || null;
  requests.delete(key);
  return request;
}
