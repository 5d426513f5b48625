// Channel lists by reception kind (0 terrestrial, 1 BS, 2 CS, 3 all),
// fetched once per page.
import { apiList } from './api.js';
import { groupSelectors } from './format.js';
import { h } from './dom.js';
import { readChannelRow } from './rows.js';
import { firstTerrestrialKey, lastTerrestrialKey, shownChannelNumber } from './service_key.js';

const cache = new Map();

export const modeNames = ['地上', 'BS', 'CS', '全て'];

// [{key, name, number}] in the server's order.
export function loadChannels(mode) {
  if (!cache.has(mode)) {
    const request = apiList('/api/channelList2', { mode }).then((rows) => rows.map(readChannelRow).filter(Boolean));
    request.catch(() => cache.delete(mode));
    cache.set(mode, request);
  }
  return cache.get(mode);
}

function kindOf(key) {
  if (key > lastTerrestrialKey) return 2;
  return key >= firstTerrestrialKey ? 0 : 1;
}

// Every service, terrestrial first, then BS, then CS: [{key, name, number,
// kind, sub}]. The lists of one kind show a channel by its first service
// only; its other services (ミナト総合２) come from the list of all, each
// placed after the channel it belongs to (the nearest lower key of its
// kind) and numbered as that one. `all`: the list of all, when at hand.
export async function everyService(all) {
  const [terrestrial, bs, cs, every] = await Promise.all([
    loadChannels(0).catch(() => []), loadChannels(1).catch(() => []), loadChannels(2).catch(() => []),
    all ? Promise.resolve(all) : loadChannels(3).catch(() => []),
  ]);
  const services = [];
  const seen = new Set();
  [terrestrial, bs, cs].forEach((list, kind) => {
    for (const row of list) {
      if (seen.has(row.key)) continue;
      seen.add(row.key);
      services.push({ ...row, number: kind === 2 ? shownChannelNumber(row.key) : row.number, kind, sub: false });
    }
  });
  for (const row of [...every].sort((a, b) => a.key - b.key)) {
    if (seen.has(row.key)) continue;
    seen.add(row.key);
    const kind = kindOf(row.key);
    let at = -1;
    services.forEach((other, i) => {
      if (other.kind === kind && other.key < row.key && (at < 0 || other.key > services[at].key)) at = i;
    });
    const entry = { ...row, number: at >= 0 && kind === 0 ? services[at].number : shownChannelNumber(row.key), kind, sub: true };
    if (at < 0) {
      const last = services.map((other) => other.kind).lastIndexOf(kind);
      services.splice(last < 0 ? services.length : last + 1, 0, entry);
    } else {
      let i = at + 1;
      while (i < services.length && services[i].sub && services[i].kind === kind && services[i].key < row.key) i++;
      services.splice(i, 0, entry);
    }
  }
  return services;
}

// Service key → name, from every list that has been or can be fetched.
export async function channelNames() {
  const names = new Map();
  for (const row of await everyService()) names.set(row.key, row.name);
  return names;
}

// The channels of the guide's tab: for 全て, by kind (terrestrial, BS, CS)
// and with the numbers of each kind, not the server's order by key.
export async function guideChannels(mode) {
  if (mode !== 3) return loadChannels(mode);
  // All four lists at once: the kinds' lists give the numbers and order.
  const kinds = [0, 1, 2].map((kind) => loadChannels(kind).catch(() => []));
  const all = await loadChannels(3);
  await Promise.all(kinds);
  const shown = new Set(all.map((row) => row.key));
  return (await everyService(all)).filter((row) => shown.has(row.key));
}

// Options of a channel <select>: the group selectors (when asked for) and
// every service of each kind.
export async function fillChannelSelect(select, { groups, selected }) {
  const services = await everyService();
  select.replaceChildren();
  if (groups) {
    select.appendChild(h('optgroup', { label: 'まとめて' },
      groupSelectors.map(([value, label]) => h('option', { value: String(value) }, label))));
  }
  [0, 1, 2].forEach((kind) => {
    const list = services.filter((row) => row.kind === kind);
    if (list.length === 0) return;
    select.appendChild(h('optgroup', { label: modeNames[kind] },
      list.map((row) => h('option', { value: String(row.key) }, `${row.number} ${row.name}`))));
  });
  if (selected !== undefined) select.value = String(selected);
}
