// 番組表: one column per channel, the boxes laid out by the server (120
// units per column, 2 units per minute from 05:00), a line at the current
// time, keyboard movement between programmes.
import { apiList } from './api.js';
import { h, $, $$, clear } from './dom.js';
import { loadChannels, channelNames, modeNames } from './channels.js';
import { broadcastDayStart, dayStartHour, formatDay, formatTime, genreName, genres, nowSeconds } from './format.js';
import { showError } from './ui.js';
import { openDetail } from './detail.js';

const unitsPerColumn = 120;
const unitsPerMinute = 2;
const dayUnits = 24 * 60 * unitsPerMinute;
export const firstDay = -7;
export const lastDay = 7;

const state = { mode: 0, day: 0, loadToken: 0, columns: [], dayStart: 0, scrolledToNow: false };
let root;
let nowTimer = 0;

function dayLabel(offset) {
  const start = broadcastDayStart(offset);
  const named = { '-1': '昨日', 0: '今日', 1: '明日' }[offset];
  return named ? `${formatDay(start)} ${named}` : formatDay(start);
}

export function initGuide(section) {
  root = section;
  const tabs = $('.guide-tabs', root);
  modeNames.forEach((name, mode) => {
    tabs.appendChild(h('button', {
      type: 'button', role: 'tab', id: `guide-tab-${mode}`, 'aria-controls': 'guide-scroll',
      dataset: { mode }, onclick: () => setMode(mode),
    }, name));
  });
  tabs.addEventListener('keydown', (event) => {
    const step = { ArrowRight: 1, ArrowLeft: -1 }[event.key];
    if (!step) return;
    event.preventDefault();
    const mode = (state.mode + step + modeNames.length) % modeNames.length;
    setMode(mode);
    $(`#guide-tab-${mode}`).focus();
  });
  const select = $('#guide-day', root);
  for (let day = firstDay; day <= lastDay; day++) {
    select.appendChild(h('option', { value: String(day) }, dayLabel(day)));
  }
  select.addEventListener('change', () => setDay(Number(select.value)));
  $('#guide-prev', root).addEventListener('click', () => setDay(state.day - 1));
  $('#guide-next', root).addEventListener('click', () => setDay(state.day + 1));
  $('#guide-now', root).addEventListener('click', () => {
    if (state.day !== 0) {
      state.scrolledToNow = false;
      setDay(0);
    } else {
      scrollToNow(true);
    }
  });
  $('#guide-reload', root).addEventListener('click', () => loadGuide({ keepScroll: true }));
  const legend = $('.legend-list', root);
  genres.forEach((name, genre) => {
    if (name === '予備' || name === '拡張') return;
    legend.appendChild(h('li', null, h('span', { class: `swatch g${genre}`, 'aria-hidden': 'true' }), name));
  });
  const grid = $('.guide-grid', root);
  grid.addEventListener('click', (event) => {
    const box = event.target.closest('.ev');
    if (box) openDetail(Number(box.dataset.sid), Number(box.dataset.eid), box);
  });
  grid.addEventListener('keydown', onGridKey);
  grid.addEventListener('focusin', (event) => {
    const box = event.target.closest('.ev');
    if (box) makeCurrent(box);
  });
  document.addEventListener('zl:changed', (event) => {
    if (event.detail.what === 'program' && !root.hidden) loadGuide({ keepScroll: true });
  });
}

// The guide's place in the address: #guide/mode/day.
export function guideFromHash(parts) {
  const mode = Number(parts[0]);
  const day = Number(parts[1]);
  if (Number.isInteger(mode) && mode >= 0 && mode < modeNames.length) state.mode = mode;
  if (Number.isInteger(day) && day >= firstDay && day <= lastDay) state.day = day;
}

export function showGuide() {
  loadGuide({ keepScroll: state.columns.length > 0 });
}

function updateHash() {
  const hash = `#guide/${state.mode}/${state.day}`;
  if (location.hash !== hash) history.replaceState(null, '', hash);
}

function setMode(mode) {
  if (mode === state.mode) return;
  state.mode = mode;
  loadGuide({ keepScroll: true, resetColumns: true });
}

function setDay(day) {
  if (day < firstDay || day > lastDay || day === state.day) return;
  state.day = day;
  loadGuide({ keepScroll: true });
}

function showControls() {
  for (const tab of $$('.guide-tabs [role=tab]', root)) {
    const selected = Number(tab.dataset.mode) === state.mode;
    tab.setAttribute('aria-selected', String(selected));
    tab.tabIndex = selected ? 0 : -1;
  }
  $('#guide-day', root).value = String(state.day);
  $('#guide-prev', root).disabled = state.day <= firstDay;
  $('#guide-next', root).disabled = state.day >= lastDay;
  $('#guide-scroll', root).setAttribute('aria-labelledby', `guide-tab-${state.mode}`);
}

// Parsed row of /api/eventList, or null for a row that cannot be laid out.
function readEvent(row) {
  if (!Array.isArray(row) || row.length < 12) return null;
  const numbers = row.slice(0, 9).map(Number);
  if (!numbers.every(Number.isFinite)) return null;
  const [left, top, width, height, sid, eid, start, end, mark] = numbers;
  return {
    left, top, width, height, sid, eid, start, end, mark,
    title: String(row[9] ?? ''), outline: String(row[10] ?? ''), genre: Number(row[11]) & 15,
  };
}

function markInfo(mark) {
  if (mark === 4) return { className: 'rsv-off', badge: '無', text: '予約（無効）' };
  if (mark > 0) return { className: 'rsv', badge: '予', text: '予約済み' };
  return null;
}

function clamp(value, low, high) {
  return Math.min(high, Math.max(low, value));
}

function eventBox(event, now) {
  const left = clamp(event.left, 0, unitsPerColumn);
  const width = clamp(event.width, 0, unitsPerColumn - left);
  const top = clamp(event.top, 0, dayUnits);
  const height = clamp(event.height, 0, dayUnits - top);
  const mark = markInfo(event.mark);
  const classes = ['ev', `g${event.genre}`];
  if (mark) classes.push(mark.className);
  if (event.end <= now) classes.push('past');
  if (height < 30) classes.push('short');
  const label = `${formatTime(event.start)}〜${formatTime(event.end)} ${event.title}`;
  return h('button', {
    type: 'button', class: classes.join(' '), tabIndex: -1, title: label,
    style: `left:${(left * 100) / unitsPerColumn}%;width:${(width * 100) / unitsPerColumn}%;` +
      `top:calc(${top} * var(--u));height:calc(${height} * var(--u))`,
    dataset: { sid: event.sid, eid: event.eid, start: event.start, end: event.end },
  },
  h('span', { class: 'ev-time' }, formatTime(event.start)),
  mark && h('span', { class: 'ev-mark', title: mark.text }, h('span', { 'aria-hidden': 'true' }, mark.badge),
    h('span', { class: 'visually-hidden' }, mark.text)),
  ' ',
  h('span', { class: 'ev-title' }, event.title),
  event.outline && h('span', { class: 'ev-outline' }, event.outline));
}

function hourAxis() {
  const hours = [];
  for (let i = 0; i < 24; i++) {
    const hour = (dayStartHour + i) % 24;
    hours.push(h('div', { class: `hour${hour >= 18 || hour < dayStartHour ? ' night' : ''}` },
      h('span', null, String(hour)), h('span', { class: 'hour-unit' }, '時')));
  }
  return h('div', { class: 'axis', 'aria-hidden': 'true' }, hours);
}

export async function loadGuide({ keepScroll = false, resetColumns = false } = {}) {
  const token = ++state.loadToken;
  const begun = performance.now();
  showControls();
  updateHash();
  const scroll = $('#guide-scroll', root);
  const grid = $('.guide-grid', root);
  const status = $('#guide-status', root);
  const keep = { top: scroll.scrollTop, left: resetColumns ? 0 : scroll.scrollLeft };
  status.textContent = '読み込み中…';
  root.dataset.state = 'loading';
  grid.setAttribute('aria-busy', 'true');
  let channels;
  try {
    channels = await loadChannels(state.mode);
  } catch (error) {
    if (token !== state.loadToken) return;
    showError(error);
    status.textContent = 'チャンネルを読み込めませんでした。';
    root.dataset.state = 'failed';
    grid.removeAttribute('aria-busy');
    return;
  }
  if (token !== state.loadToken) return;
  const started = performance.now();
  const day = state.day;
  // Every channel's day is asked for at once; each column fills as its
  // answer arrives.
  const answers = channels.map((channel) => apiList('/api/eventList', { sid: channel.key, day, outline: 1 })
    .then((rows) => ({ rows }), (error) => ({ error })));
  const columns = channels.map((channel) => ({ channel, events: [], error: null }));
  const results = await Promise.all(answers);
  if (token !== state.loadToken) return;
  const fetched = performance.now();
  let failed = 0;
  results.forEach((result, i) => {
    if (result.error) {
      failed += 1;
      columns[i].error = result.error;
      if (failed === 1) showError(result.error);
    } else {
      columns[i].events = result.rows.map(readEvent).filter(Boolean);
    }
  });
  render(columns, day);
  grid.removeAttribute('aria-busy');
  const shown = state.columns.filter((column) => !column.hidden);
  const count = shown.reduce((sum, column) => sum + column.events.length, 0);
  status.textContent = channels.length === 0
    ? `${modeNames[state.mode]}のチャンネルがありません。`
    : `${dayLabel(day)}・${modeNames[state.mode]} ${shown.length}チャンネル ${count}番組` +
      (failed ? `（${failed}チャンネルは読み込めませんでした）` : '');
  // Where the time went, for the benchmark: answers, then layout.
  root.dataset.fetchMs = String(Math.round(fetched - started));
  if (day === 0 && !state.scrolledToNow) {
    state.scrolledToNow = true;
    scrollToNow(false);
  } else if (keepScroll) {
    scroll.scrollTop = keep.top;
    scroll.scrollLeft = keep.left;
  } else {
    scroll.scrollTop = 0;
  }
  root.dataset.renderMs = String(Math.round(performance.now() - fetched));
  root.dataset.totalMs = String(Math.round(performance.now() - begun));
  root.dataset.state = 'ready';
  labelColumns();
}

// Services of one channel share its column in lanes; a service that has its
// own column but whose programmes are shown in another one is left out.
function hideMergedColumns(columns) {
  const merged = new Set();
  for (const column of columns) {
    for (const event of column.events) if (event.sid !== column.channel.key) merged.add(event.sid);
  }
  for (const column of columns) {
    column.hidden = column.events.length === 0 && !column.error && merged.has(column.channel.key);
  }
}

// Where 05:00 of the shown day is, from the server's own layout when it has
// one (its clock and time zone decide the boxes), else from this browser's.
function findDayStart(columns, day) {
  for (const column of columns) {
    for (const event of column.events) {
      if (event.top > 0) return Math.floor(event.start / 60) * 60 - (event.top / unitsPerMinute) * 60;
    }
  }
  return broadcastDayStart(day);
}

function render(columns, day) {
  hideMergedColumns(columns);
  state.columns = columns;
  state.dayStart = findDayStart(columns, day);
  const now = nowSeconds();
  const grid = $('.guide-grid', root);
  const visible = columns.filter((column) => !column.hidden);
  const headers = [];
  const bodies = [];
  visible.forEach((column, index) => {
    const { channel } = column;
    column.index = index;
    // A channel whose services share the column in lanes gets a wider one.
    const narrowest = column.events.reduce((least, event) => Math.min(least, event.width), unitsPerColumn);
    const span = narrowest >= 120 ? 1 : narrowest >= 60 ? 1.6 : narrowest >= 40 ? 2.1 : 2.5;
    const width = `--span:${span}`;
    headers.push(h('div', { class: 'ch-head', id: `guide-ch-${index}`, style: width },
      // CS services are numbered by their service id, also among all channels.
      h('span', { class: 'ch-number' }, String(channel.number > 65535 ? channel.number - 65536 : channel.number)), ' ',
      h('span', { class: 'ch-name' }, channel.name),
      h('span', { class: 'ch-sub' })));
    column.events.sort((a, b) => a.start - b.start || a.left - b.left);
    const body = h('div', {
      class: 'ch-col', role: 'group', 'aria-labelledby': `guide-ch-${index}`, dataset: { index }, style: width,
    });
    if (column.error) body.appendChild(h('p', { class: 'col-note' }, '読み込めませんでした'));
    else if (column.events.length === 0) body.appendChild(h('p', { class: 'col-note' }, '番組情報がありません'));
    const fragment = document.createDocumentFragment();
    column.boxes = column.events.map((event) => fragment.appendChild(eventBox(event, now)));
    body.appendChild(fragment);
    bodies.push(body);
  });
  const nowLine = h('div', { class: 'now-line', id: 'guide-now-line', hidden: true },
    h('span', { class: 'now-label' }));
  clear(grid).append(
    h('div', { class: 'corner' }, h('span', { class: 'visually-hidden' }, '時刻'), '時'),
    h('div', { class: 'heads' }, headers),
    hourAxis(),
    h('div', { class: 'cols' }, bodies, nowLine),
  );
  pickCurrent(now);
  placeNowLine();
  clearInterval(nowTimer);
  nowTimer = setInterval(placeNowLine, 30000);
}

// Names of the other services whose programmes share a column.
async function labelColumns() {
  const token = state.loadToken;
  const names = await channelNames();
  if (token !== state.loadToken) return;
  for (const column of state.columns) {
    if (column.hidden) continue;
    const others = [];
    for (const event of column.events) {
      if (event.sid !== column.channel.key && !others.includes(event.sid)) others.push(event.sid);
    }
    const sub = $(`#guide-ch-${column.index} .ch-sub`, root);
    if (sub && others.length) sub.textContent = others.map((sid) => names.get(sid) || String(sid)).join('・');
  }
}

function placeNowLine() {
  const line = $('#guide-now-line', root);
  if (!line) return;
  const now = nowSeconds();
  const minutes = (now - state.dayStart) / 60;
  const inDay = minutes >= 0 && minutes < 24 * 60 && state.columns.length > 0;
  line.hidden = !inDay;
  if (!inDay) return;
  line.style.top = `calc(${minutes * unitsPerMinute} * var(--u))`;
  $('.now-label', line).textContent = formatTime(now);
  for (const column of state.columns) {
    (column.boxes || []).forEach((box, i) => {
      if (column.events[i].end <= now) box.classList.add('past');
    });
  }
}

function scrollToNow(smooth) {
  const line = $('#guide-now-line', root);
  const scroll = $('#guide-scroll', root);
  if (!line || line.hidden) return;
  const head = $('.heads', root);
  const top = line.offsetTop - (head ? head.offsetHeight : 0) - scroll.clientHeight * 0.15;
  scroll.scrollTo({ top: Math.max(0, top), behavior: smooth ? 'smooth' : 'auto' });
}

// Keyboard: one programme is in the tab order; the arrows move between
// programmes (up and down in a channel, left and right across channels at
// the same time), Enter opens it.
function makeCurrent(box) {
  for (const other of $$('.ev[tabindex="0"]', root)) if (other !== box) other.tabIndex = -1;
  box.tabIndex = 0;
}

function pickCurrent(now) {
  for (const column of state.columns) {
    if (column.hidden || !column.boxes || column.boxes.length === 0) continue;
    const index = column.events.findIndex((event) => event.end > now);
    makeCurrent(column.boxes[index >= 0 ? index : 0]);
    return;
  }
}

function locate(box) {
  const column = state.columns.find((c) => !c.hidden && c.boxes && c.boxes.includes(box));
  return column ? { column, index: column.boxes.indexOf(box) } : null;
}

function onGridKey(event) {
  const box = event.target.closest('.ev');
  if (!box) return;
  const place = locate(box);
  if (!place) return;
  const { column, index } = place;
  let target = null;
  if (event.key === 'ArrowDown') target = column.boxes[index + 1];
  else if (event.key === 'ArrowUp') target = column.boxes[index - 1];
  else if (event.key === 'Home') target = column.boxes[0];
  else if (event.key === 'End') target = column.boxes[column.boxes.length - 1];
  else if (event.key === 'ArrowLeft' || event.key === 'ArrowRight') {
    const step = event.key === 'ArrowRight' ? 1 : -1;
    const visible = state.columns.filter((c) => !c.hidden);
    const at = Math.max(column.events[index].start, state.dayStart);
    for (let i = visible.indexOf(column) + step; i >= 0 && i < visible.length && !target; i += step) {
      const next = visible[i];
      if (!next.boxes || next.boxes.length === 0) continue;
      let found = next.events.findIndex((e) => e.start <= at && e.end > at);
      if (found < 0) found = Math.max(0, next.events.findIndex((e) => e.start > at));
      target = next.boxes[found];
    }
  } else {
    return;
  }
  event.preventDefault();
  if (target) {
    makeCurrent(target);
    target.focus();
  }
}
