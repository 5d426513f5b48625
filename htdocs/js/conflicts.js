// The conflicts as blocks: one per overlap (the × reservations and the
// ones they compete with, joined where they share any), each reservation
// once, on a small timeline of the block's span, with its fix beside it.
// A card per × that repeated its competitors with their buttons made 15
// reservations thirteen phone screens long.
import { h } from './dom.js';
import { formatDay, formatTime } from './format.js';
import { changeWords, performChange } from './ui.js';
import { adviceText } from './schedule.js';
import { tunerPool } from './service_key.js';

// [{number, rows (by start), conflicts, fixable (ids), advice: [{row,
// advice}], start, end}], in order of the first start.
export function conflictBlocks(schedule) {
  const { rows, competitors, advice } = schedule;
  const parent = rows.map((_, i) => i);
  const find = (i) => (parent[i] === i ? i : (parent[i] = find(parent[i])));
  const join = (a, b) => { parent[find(a)] = find(b); };
  const index = new Map(rows.map((row, i) => [row, i]));
  const inBlock = new Set();
  rows.forEach((row, i) => {
    if (row.mark !== '×') return;
    inBlock.add(i);
    for (const other of competitors[i]) {
      const j = index.get(other);
      inBlock.add(j);
      join(i, j);
    }
  });
  const groups = new Map();
  for (const i of [...inBlock].sort((a, b) => a - b)) {
    const root = find(i);
    if (!groups.has(root)) groups.set(root, []);
    groups.get(root).push(i);
  }
  return [...groups.values()].map((members, n) => {
    const blockRows = members.map((i) => rows[i]).sort((a, b) => a.start - b.start);
    const fixable = new Set();
    const told = [];
    for (const i of members) {
      if (rows[i].mark !== '×') continue;
      for (const other of competitors[i]) fixable.add(other.id);
      told.push({ row: rows[i], advice: advice[i] });
    }
    return {
      number: n + 1, rows: blockRows, conflicts: told.map((item) => item.row), fixable, advice: told,
      start: Math.min(...blockRows.map((row) => row.start)),
      end: Math.max(...blockRows.map((row) => row.start + row.length)),
    };
  });
}

// Disable or delete one reservation, with an undo in the toast.
// `restore(row)` makes a deleted one again; `size` is the buttons' class
// ('small' in a block, '' on a card).
export function fixButtons(other, focusPrefix, restore, size = 'small') {
  const disable = h('button', { type: 'button', class: size || null, dataset: { change: '', focusKey: `${focusPrefix}:off-${other.id}` },
    'aria-label': `無効にする：${other.title}`,
    onclick: (event) => performChange({ ...changeWords.disable, done: `「${other.title}」を無効にしました` },
      '/api/programRegist', { num: other.id, invalid: 1 }, 'program', {
        button: event.currentTarget,
        undo: { label: '元に戻す', run: () => performChange({ ...changeWords.enable, done: `「${other.title}」を有効に戻しました` },
          '/api/programRegist', { num: other.id, invalid: 0 }, 'program') },
      }) }, '無効にする');
  const remove = h('button', { type: 'button', class: size ? `danger ${size}` : 'danger', dataset: { change: '', focusKey: `${focusPrefix}:del-${other.id}` },
    'aria-label': `削除：${other.title}`,
    onclick: (event) => performChange({ ...changeWords.remove, done: `「${other.title}」を削除しました` },
      '/api/programDelete', { num: other.id, sid: other.sid, eid: other.eid }, 'program', {
        button: event.currentTarget,
        undo: { label: '元に戻す', run: () => restore(other) },
      }) }, '削除');
  return [disable, remove];
}

function percent(value) {
  return `${Math.round(value * 1000) / 10}%`;
}

// One block as a list item. `titleOf(row)`: the title control (a link to
// the programme where there is one).
export function conflictBlock(block, { focusPrefix, restore, titleOf }) {
  const span = Math.max(60, block.end - block.start);
  const conflicts = block.conflicts.length;
  const pool = tunerPool(block.rows[0].sid) === 'satellite' ? 'BS・CS' : '地上デジタル';
  const several = conflicts > 1;
  return h('li', { class: 'conflict-block', dataset: { block: block.number } },
    h('p', { class: 'block-head' },
      h('strong', null, `重なり${block.number}`), ' ',
      h('span', { class: 'when' }, `${formatDay(block.start)} ${formatTime(block.start)}〜${formatTime(block.end)}`), ' ',
      h('span', { class: 'block-sum' }, `${pool}の${block.rows.length}件のうち${conflicts}件が録画できません`)),
    block.advice.map(({ row, advice }) => {
      const [first, ...rest] = adviceText(advice);
      return h('p', { class: 'advice' }, several ? `×「${row.title}」：` : '', first, rest.map((text) => ` ${text}`));
    }),
    h('ol', { class: 'members' }, block.rows.map((row) => h('li', {
      class: `member mark-${row.mark === '×' ? 'conflict' : row.mark === '○' ? 'recordable' : 'other'}`,
      dataset: { id: row.id, mark: row.mark },
    },
    h('span', { class: 'mark-sign', 'aria-hidden': 'true' }, row.mark),
    h('span', { class: 'visually-hidden' }, row.mark === '×' ? '録画できません' : '録画できます'),
    h('span', { class: 'who' },
      h('span', { class: 'time' }, `${formatTime(row.start)}〜${formatTime(row.start + row.length)}`), ' ',
      h('span', { class: 'channel' }, row.channel), ' ', titleOf(row),
      row.priority ? h('span', { class: 'tag' }, `優先度 ${row.priority}`) : null),
    // Where it lies in the block's span.
    h('span', { class: 'track', 'aria-hidden': 'true' }, h('span', {
      class: 'bar', style: `left:${percent((row.start - block.start) / span)};width:${percent(row.length / span)}`,
    })),
    block.fixable.has(row.id) ? h('span', { class: 'fix' }, fixButtons(row, focusPrefix, restore)) : null))));
}
