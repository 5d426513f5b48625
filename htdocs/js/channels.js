// Channel lists by reception kind (0 terrestrial, 1 BS, 2 CS, 3 all),
// fetched once per page.
import { apiList } from './api.js';
import { groupSelectors } from './format.js';
import { h } from './dom.js';
import { readChannelRow } from './rows.js';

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

// Service key → name, from every list that has been or can be fetched.
export async function channelNames() {
  const lists = await Promise.all([0, 1, 2, 3].map((mode) => loadChannels(mode).catch(() => [])));
  const names = new Map();
  for (const list of lists) for (const row of list) if (!names.has(row.key)) names.set(row.key, row.name);
  return names;
}

// Options of a channel <select>: the group selectors (when asked for) and
// the channels of each kind.
export async function fillChannelSelect(select, { groups, selected }) {
  const lists = await Promise.all([0, 1, 2].map((mode) => loadChannels(mode).catch(() => [])));
  select.replaceChildren();
  if (groups) {
    select.appendChild(h('optgroup', { label: 'まとめて' },
      groupSelectors.map(([value, label]) => h('option', { value: String(value) }, label))));
  }
  lists.forEach((list, mode) => {
    if (list.length === 0) return;
    select.appendChild(h('optgroup', { label: modeNames[mode] },
      list.map((row) => h('option', { value: String(row.key) }, `${row.number} ${row.name}`))));
  });
  if (selected !== undefined) select.value = String(selected);
}
