// 番組表: one column per channel, the boxes laid out by the server (120
// units per column, 2 units per minute from 05:00), a line at the current
// time, keyboard movement between programmes.
import { apiList, endEarlyAnswers, hurryBackground, korvaneFolder } from './api.js';
import { h, $, $$, clear, turns } from './dom.js';
import { guideChannels, channelNames, modeNames } from './channels.js';
import { broadcastDayStart, dayStartHour, formatDay, formatTime, genreName, genres, nowSeconds } from './format.js';
import { showError } from './ui.js';
import { openDetail } from './detail.js';
import { loadSchedule } from './schedule.js';
import { shownChannelNumber } from './service_key.js';
import { readTimetableRow } from './rows.js';

const unitsPerColumn = 120;
const unitsPerMinute = 2;
const dayUnits = 24 * 60 * unitsPerMinute;
const firstDay = -7;
const lastDay = 7;

const state = {
  mode: 0, day: 0, columns: [], dayStart: 0, scrolledToNow: false,
  // 'list': one channel's day (the phone's first choice); 'grid': all of them.
  layout: null, channel: 0,
};
// The day's loads: a switch made while the last one is still on its way wins.
const loads = turns();
// Each channel's answers for a (mode, day), kept so that a day switch
// needs no request; dropped when a reservation changes the marks.
const dayCache = new Map();
// Days known to have programmes or to have none; past days are offered
// only once they are known to have some.
const daysWith = new Set();
const daysWithout = new Set();
const narrow = window.matchMedia('(max-width: 760px)');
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
  fillDays();
  select.addEventListener('change', () => setDay(Number(select.value)));
  $('#guide-prev', root).addEventListener('click', () => setDay(neighbourDay(-1)));
  $('#guide-next', root).addEventListener('click', () => setDay(neighbourDay(1)));
  $('#guide-layout', root).addEventListener('click', () => setLayout(currentLayout() === 'list' ? 'grid' : 'list'));
  initChannelList();
  $('#guide-now', root).addEventListener('click', () => {
    if (state.day !== 0) {
      state.scrolledToNow = false;
      setDay(0);
    } else {
      scrollToNow(true);
    }
  });
  $('#guide-reload', root).addEventListener('click', () => loadGuide({ keepScroll: true }));
  for (const button of $$('.time-jump button', root)) {
    button.addEventListener('click', () => jumpToHour(Number(button.dataset.hour)));
  }
  const legend = $('.legend-list', root);
  genres.forEach((name, genre) => {
    if (name === '予備' || name === '拡張') return;
    legend.appendChild(h('li', null, h('span', { class: `swatch g${genre}`, 'aria-hidden': 'true' }), name));
  });
  const grid = $('.guide-grid', root);
  // The hour axis and the grid's frame stay; a day replaces only the heads
  // and the columns. The axis gives the scroller a day's height before the
  // first day arrives, so the view can be put at the current time before
  // the boxes go in.
  grid.append(
    h('div', { class: 'corner' }, h('span', { class: 'visually-hidden' }, '時刻'), '時'),
    h('div', { class: 'heads' }),
    hourAxis(),
    h('div', { class: 'cols' }),
  );
  grid.addEventListener('click', (event) => {
    const box = event.target.closest('.ev');
    if (box) openDetail(Number(box.dataset.sid), Number(box.dataset.eid), box);
  });
  grid.addEventListener('keydown', onGridKey);
  $('#guide-scroll', root).addEventListener('scroll', schedulePin, { passive: true });
  grid.addEventListener('focusin', (event) => {
    const box = event.target.closest('.ev');
    if (box) makeCurrent(box);
  });
  document.addEventListener('zl:changed', (event) => {
    if (event.detail.what !== 'program') return;
    dayCache.clear();
    prepared.clear();
    if (!root.hidden) loadGuide({ keepScroll: true });
  });
}

function offeredDays() {
  const days = [];
  for (let day = firstDay; day <= lastDay; day++) {
    if (daysWithout.has(day) && day !== state.day) continue;
    if (day < 0 && !daysWith.has(day) && day !== state.day) continue;
    days.push(day);
  }
  return days;
}

function fillDays() {
  const select = $('#guide-day', root);
  select.replaceChildren(...offeredDays().map((day) => h('option', { value: String(day) }, dayLabel(day))));
  select.value = String(state.day);
}

function neighbourDay(step) {
  const days = offeredDays();
  const at = days.indexOf(state.day);
  const next = days[at + step];
  return next === undefined ? state.day : next;
}

function currentLayout() {
  return state.layout || (narrow.matches ? 'list' : 'grid');
}

function setLayout(layout) {
  state.layout = layout;
  showLayout();
  updateHash();
  if (layout === 'list') renderChannelList();
  else {
    scrollToNow(false);
    schedulePin();
  }
}

function showLayout() {
  const list = currentLayout() === 'list';
  root.dataset.layout = currentLayout();
  $('#guide-scroll', root).hidden = list;
  $('#guide-list', root).hidden = !list;
  $('#guide-layout', root).textContent = list ? '表で見る' : 'チャンネルごと';
}

// The guide's place in the address: #guide/mode/day.
export function guideFromHash(parts) {
  const mode = Number(parts[0]);
  const day = Number(parts[1]);
  if (Number.isInteger(mode) && mode >= 0 && mode < modeNames.length) state.mode = mode;
  if (Number.isInteger(day) && day >= firstDay && day <= lastDay) state.day = day;
  if (parts[2] === 'list' || parts[2] === 'grid') state.layout = parts[2];
  const channel = Number(parts[3]);
  if (Number.isInteger(channel) && channel >= 0) state.channel = channel;
}

export function showGuide() {
  loadGuide({ keepScroll: state.columns.length > 0 });
}

function updateHash() {
  const hash = `#guide/${state.mode}/${state.day}/${currentLayout()}/${state.channel}`;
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
  fillDays();
  $('#guide-prev', root).disabled = neighbourDay(-1) === state.day;
  $('#guide-next', root).disabled = neighbourDay(1) === state.day;
  showLayout();
  $('#guide-scroll', root).setAttribute('aria-labelledby', `guide-tab-${state.mode}`);
}

function markInfo(mark, conflict) {
  if (mark === 4) return { className: 'rsv-off', badge: '無', text: '予約（無効）' };
  if (mark > 0 && conflict) return { className: 'rsv rsv-conflict', badge: '×', text: '予約（重なりのため録画できません）' };
  if (mark > 0) return { className: 'rsv', badge: '予', text: '予約済み' };
  return null;
}

function clamp(value, low, high) {
  return Math.min(high, Math.max(low, value));
}

// Built with the DOM's own calls rather than h(): a day is hundreds of
// boxes, and this is most of the script time of showing one.
function eventBox(event, now, conflicts) {
  const left = clamp(event.left, 0, unitsPerColumn);
  const width = clamp(event.width, 0, unitsPerColumn - left);
  const top = clamp(event.top, 0, dayUnits);
  const height = clamp(event.height, 0, dayUnits - top);
  const mark = markInfo(event.mark, conflicts.has(`${event.sid}:${event.eid}`));
  let classes = `ev g${event.genre}`;
  if (mark) classes += ` ${mark.className}`;
  if (event.end <= now) classes += ' past';
  if (height < 30) classes += ' short';
  const start = formatTime(event.start);
  const box = document.createElement('button');
  box.type = 'button';
  box.className = classes;
  box.tabIndex = -1;
  box.title = `${start}〜${formatTime(event.end)} ${event.title}`;
  box.style.cssText = `left:${(left * 100) / unitsPerColumn}%;width:${(width * 100) / unitsPerColumn}%;` +
    `top:calc(${top} * var(--u));height:calc(${height} * var(--u))`;
  box.dataset.sid = event.sid;
  box.dataset.eid = event.eid;
  box.dataset.start = event.start;
  box.dataset.end = event.end;
  // One block inside the button: a button centres its content, which put
  // a programme's start time below the middle of its box.
  const body = textSpan('ev-body');
  body.append(textSpan('ev-time', start));
  if (mark) body.append(markBadge(mark));
  body.append(' ', textSpan('ev-title', event.title));
  if (event.outline) body.append(textSpan('ev-outline', event.outline));
  box.append(body);
  return box;
}

function textSpan(className, text) {
  const span = document.createElement('span');
  span.className = className;
  if (text !== undefined) span.textContent = text;
  return span;
}

function markBadge(mark) {
  return h('span', { class: 'ev-mark', title: mark.text }, h('span', { 'aria-hidden': 'true' }, mark.badge),
    h('span', { class: 'visually-hidden' }, mark.text));
}

function hourAxis() {
  // The current time is labelled here, beside the grid, where it cannot
  // cover a programme's start time.
  const label = h('span', { class: 'now-label', id: 'guide-now-label', hidden: true });
  const hours = [];
  for (let i = 0; i < 24; i++) {
    const hour = (dayStartHour + i) % 24;
    hours.push(h('div', { class: `hour${hour >= 18 || hour < dayStartHour ? ' night' : ''}` },
      h('span', null, String(hour)), h('span', { class: 'hour-unit' }, '時')));
  }
  return h('div', { class: 'axis', 'aria-hidden': 'true' }, hours, label);
}

// Every channel's day, asked for at once; kept for the next switch.
// `ahead`: a prefetch, which waits while the user's own requests run.
function fetchDay(mode, day, channels, ahead = false) {
  const key = `${mode}/${day}`;
  if (!dayCache.has(key)) {
    const answers = Promise.all(channels.map((channel) => apiList('/api/eventList', { sid: channel.key, day, outline: 1 },
      { background: ahead }).then((rows) => ({ rows }), (error) => ({ error }))));
    answers.then((results) => {
      // A failed channel is asked again next time rather than kept.
      if (results.some((result) => result.error) && dayCache.get(key) === answers) dayCache.delete(key);
      const any = results.some((result) => result.rows && result.rows.length);
      const all = results.every((result) => result.rows);
      if (any) daysWith.add(day);
      else if (all) daysWithout.add(day);
    });
    dayCache.set(key, answers);
  }
  return dayCache.get(key);
}

// The neighbouring days, fetched while the user looks at this one; then
// the past days, to learn which of them the guide still has.
let probing = false;
function prefetchAround(mode, day, channels) {
  for (const key of prepared.keys()) {
    const [otherMode, otherDay] = key.split('/').map(Number);
    if (otherMode !== mode || Math.abs(otherDay - day) !== 1) prepared.delete(key);
  }
  whenIdle(() => {
    for (const next of [day + 1, day - 1]) {
      if (next >= firstDay && next <= lastDay && !daysWithout.has(next)) {
        const answers = fetchDay(mode, next, channels, true);
        answers.then((results) => whenIdle(() => prepareDay(mode, next, channels, answers, results)));
      }
    }
    probePast(mode, channels);
  });
}

function whenIdle(run) {
  if (window.requestIdleCallback) requestIdleCallback(run, { timeout: 300 });
  else setTimeout(run, 50);
}

// A neighbouring day's grid, built off the page while the user looks at
// this one, so that a switch only puts it in. It is the day's answers as
// they are in dayCache; a change of reservations, which empties that,
// makes the next switch build the day afresh. The conflict marks and the
// programmes that have ended since are brought up to date when it is
// shown, as for a day built then.
const prepared = new Map();

function prepareDay(mode, day, channels, answers, results) {
  const key = `${mode}/${day}`;
  // Only a day beside the one shown, from answers still current and whole.
  if (state.mode !== mode || Math.abs(state.day - day) !== 1 || dayCache.get(key) !== answers) return;
  if (results.some((result) => result.error) || (prepared.get(key) || {}).answers === answers) return;
  prepared.set(key, { answers, built: buildDay(channels, results, day) });
}

// A prepared grid can be shown once: its boxes move into the page.
function takePrepared(mode, day, answers) {
  const key = `${mode}/${day}`;
  const entry = prepared.get(key);
  prepared.delete(key);
  return entry && entry.answers === answers && dayCache.get(key) === answers ? entry.built : null;
}

async function probePast(mode, channels) {
  if (probing || channels.length === 0) return;
  probing = true;
  for (let day = -1; day >= firstDay; day--) {
    if (daysWithout.has(day)) break;
    if (!daysWith.has(day)) {
      const rows = await apiList('/api/eventList', { sid: channels[0].key, day }, { background: true }).catch(() => null);
      if (rows === null) break;
      if (rows.length === 0) {
        // The first channel may be off air that day; ask the day's others.
        const results = await fetchDay(mode, day, channels, true);
        if (!results.some((result) => result.rows && result.rows.length)) {
          if (results.every((result) => result.rows)) daysWithout.add(day);
          break;
        }
      }
      daysWith.add(day);
    }
  }
  probing = false;
  if (!root.hidden) showControls();
}

async function loadGuide({ keepScroll = false, resetColumns = false } = {}) {
  const turn = loads.take();
  const begun = performance.now();
  showControls();
  updateHash();
  const scroll = $('#guide-scroll', root);
  const grid = $('.guide-grid', root);
  const status = $('#guide-status', root);
  status.textContent = '読み込み中…';
  root.dataset.state = 'loading';
  grid.setAttribute('aria-busy', 'true');
  let channels;
  try {
    channels = await guideChannels(state.mode);
  } catch (error) {
    endEarlyAnswers();
    if (!loads.current(turn)) return;
    showError(error);
    status.textContent = 'チャンネルを読み込めませんでした。';
    root.dataset.state = 'failed';
    grid.removeAttribute('aria-busy');
    return;
  }
  if (!loads.current(turn)) return;
  const started = performance.now();
  const day = state.day;
  const mode = state.mode;
  const kept = dayCache.has(`${mode}/${day}`);
  const answers = fetchDay(mode, day, channels);
  // A day asked ahead and not yet come is now what the user waits for.
  if (kept) hurryBackground();
  endEarlyAnswers();
  // The reservation list tells which reserved programmes cannot record;
  // asked for after the guide's own requests, and for a day already at
  // hand once it is laid out (its answer would otherwise be read before
  // the day is painted).
  const scheduled = kept ? null : loadSchedule().catch(() => null);
  const results = await answers;
  if (!loads.current(turn)) return;
  const fetched = performance.now();
  const failures = results.filter((result) => result.error);
  const failed = failures.length;
  if (failed) showError(failures[0].error);
  const built = takePrepared(mode, day, answers) || buildDay(channels, results, day);
  // Scrolled before the new boxes go in, while only the controls need
  // laying out: afterwards it would lay out the whole day once for the old
  // place and again for the new one. Kept otherwise: the boxes are
  // replaced within one task, so the scroller keeps its place by itself.
  if (resetColumns) scroll.scrollLeft = 0;
  if (day === 0 && !state.scrolledToNow) {
    state.scrolledToNow = true;
    const top = nowScrollTop(built.dayStart);
    if (top !== null) scroll.scrollTop = top;
  } else if (!keepScroll) {
    scroll.scrollTop = 0;
  }
  showDay(built);
  grid.removeAttribute('aria-busy');
  const shown = state.columns.filter((column) => !column.hidden);
  const count = shown.reduce((sum, column) => sum + column.events.length, 0);
  const note = $('#guide-empty', root);
  note.hidden = !(channels.length > 0 && count === 0 && failed === 0);
  note.textContent = day < 0 ? `${dayLabel(day)}の番組表はもうありません。番組表は過ぎた日の分を残していません。`
    : `${dayLabel(day)}の番組表はまだありません。番組表が届くと表示されます。`;
  status.textContent = channels.length === 0
    ? `${modeNames[state.mode]}のチャンネルがありません。`
    : count === 0 && failed === 0 ? `${dayLabel(day)}・${modeNames[state.mode]}：番組表がありません`
      : `${dayLabel(day)}・${modeNames[state.mode]} ${shown.length}チャンネル ${count}番組` +
        (failed ? `（${failed}チャンネルは読み込めませんでした）` : '');
  // No channels at all usually means KORVANEPATH names the wrong folder.
  if (channels.length === 0) {
    const shownText = status.textContent;
    korvaneFolder().then((present) => {
      if (!present && status.textContent === shownText) {
        status.textContent = 'Korvane のフォルダーに番組表がありません（設定の KORVANEPATH）';
      }
    }, () => {});
  }
  // Where the time went, for the benchmark: answers, then layout.
  root.dataset.fetchMs = String(Math.round(fetched - started));
  if (currentLayout() === 'list') renderChannelList();
  root.dataset.renderMs = String(Math.round(performance.now() - fetched));
  root.dataset.totalMs = String(Math.round(performance.now() - begun));
  root.dataset.state = 'ready';
  showControls();
  labelColumns();
  markConflicts(turn, scheduled || loadSchedule().catch(() => null));
  prefetchAround(mode, day, channels);
}

// Reserved programmes that cannot record get their own mark; the list
// comes after the grid so that it does not hold the guide up.
async function markConflicts(turn, scheduled) {
  const schedule = await scheduled;
  if (!schedule || !loads.current(turn)) return;
  const conflicts = new Set(schedule.rows.filter((row) => row.mark === '×').map((row) => `${row.sid}:${row.eid}`));
  state.conflicts = conflicts;
  for (const column of state.columns) {
    (column.boxes || []).forEach((node, i) => {
      const event = column.events[i];
      if (event.mark <= 0 || event.mark === 4) return;
      const conflict = conflicts.has(`${event.sid}:${event.eid}`);
      if (conflict === node.classList.contains('rsv-conflict')) return;
      node.classList.toggle('rsv-conflict', conflict);
      const badge = node.querySelector('.ev-mark');
      if (badge) badge.replaceWith(markBadge(markInfo(event.mark, conflict)));
    });
  }
  if (currentLayout() === 'list') renderChannelList();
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

// Service names once known (after the first day is shown), for the lanes.
let serviceNames = new Map();

// The services that share a column, each with its lane (left and width in
// layout units, as the server placed most of its boxes), left to right;
// empty for a column of one service.
function columnLanes(column) {
  const places = new Map();
  for (const event of column.events) {
    if (event.width >= unitsPerColumn) continue;
    const counts = places.get(event.sid) || new Map();
    const key = `${event.left}/${event.width}`;
    counts.set(key, (counts.get(key) || 0) + 1);
    places.set(event.sid, counts);
  }
  const sids = new Set(column.events.map((event) => event.sid));
  if (sids.size < 2) return [];
  const lanes = [];
  for (const [sid, counts] of places) {
    const [place] = [...counts.entries()].sort((a, b) => b[1] - a[1])[0];
    const [left, width] = place.split('/').map(Number);
    lanes.push({ sid, left, width });
  }
  return lanes.sort((a, b) => a.left - b.left);
}

function serviceName(sid, column) {
  return serviceNames.get(sid) || (sid === column.channel.key ? column.channel.name : `サービス ${sid}`);
}

// A day's columns and their boxes, built off the page.
function buildDay(channels, results, day) {
  const columns = channels.map((channel, i) => ({
    channel,
    events: results[i].error ? [] : results[i].rows.map(readTimetableRow).filter(Boolean),
    error: results[i].error || null,
  }));
  hideMergedColumns(columns);
  const dayStart = findDayStart(columns, day);
  const now = nowSeconds();
  const conflicts = state.conflicts || new Set();
  const headers = [];
  const bodies = [];
  columns.filter((column) => !column.hidden).forEach((column, index) => {
    const { channel } = column;
    column.index = index;
    // A channel whose services share the column in lanes gets a wider one.
    const narrowest = column.events.reduce((least, event) => Math.min(least, event.width), unitsPerColumn);
    const span = narrowest >= 120 ? 1 : narrowest >= 60 ? 1.6 : narrowest >= 40 ? 2.1 : 2.5;
    const width = `--span:${span}`;
    column.lanes = columnLanes(column);
    headers.push(h('div', { class: 'ch-head', id: `guide-ch-${index}`, style: width, title: channel.name },
      // CS services are numbered by their service id, also among all channels.
      h('span', { class: 'ch-number' }, String(shownChannelNumber(channel.number))), ' ',
      h('span', { class: 'ch-name' }, channel.name),
      // Each lane of a shared column says whose it is, where it is.
      column.lanes.length > 0 && h('span', { class: 'ch-lanes' }, column.lanes.map((lane) => h('span', {
        class: 'ch-lane', dataset: { sid: lane.sid }, title: serviceName(lane.sid, column),
        style: `left:${(lane.left * 100) / unitsPerColumn}%;width:${(lane.width * 100) / unitsPerColumn}%`,
      }, serviceName(lane.sid, column))))));
    column.events.sort((a, b) => a.start - b.start || a.left - b.left);
    const body = h('div', {
      class: 'ch-col', role: 'group', 'aria-labelledby': `guide-ch-${index}`, dataset: { index }, style: width,
    });
    if (column.error) body.appendChild(h('p', { class: 'col-note' }, '読み込めませんでした'));
    else if (column.events.length === 0) body.appendChild(h('p', { class: 'col-note' }, '番組情報がありません'));
    column.boxes = column.events.map((event) => body.appendChild(eventBox(event, now, conflicts)));
    bodies.push(body);
  });
  return { columns, headers, bodies, dayStart };
}

// Programmes that began above the visible part of the grid keep their
// time and title at the top of what is seen of them: the few boxes cut by
// that edge have their text moved down into view. (A sticky title in
// every box did the same at a tenth more time for each day shown.)
let pinned = [];
let pinFrame = 0;

function pinTitles() {
  pinFrame = 0;
  for (const body of pinned) body.style.transform = '';
  pinned = [];
  if (currentLayout() !== 'grid' || state.columns.length === 0) return;
  const scroll = $('#guide-scroll', root);
  const unit = $('.axis', root).offsetHeight / dayUnits;
  if (!unit) return;
  const edge = scroll.scrollTop / unit;
  for (const column of state.columns) {
    if (column.hidden || !column.boxes) continue;
    column.events.forEach((event, i) => {
      if (event.top >= edge || event.top + event.height <= edge) return;
      const body = column.boxes[i].firstChild;
      // Always from the edge down, even where the rest of the box is
      // shorter than its text: the box cuts the text's end, and the time
      // and title are what the user looks for (held up to the box's
      // bottom, a narrow phone column's long title began above the edge).
      const offset = Math.round((edge - event.top) * unit);
      body.style.transform = `translateY(${offset}px)`;
      pinned.push(body);
    });
  }
}

function schedulePin() {
  if (!pinFrame) pinFrame = requestAnimationFrame(pinTitles);
}

// After a day is put in, once it is painted: reading the grid's place
// before then would lay out the whole day ahead of the frame.
function pinWhenIdle() {
  whenIdle(() => {
    if (!pinFrame) pinTitles();
  });
}

function showDay(built) {
  state.columns = built.columns;
  state.dayStart = built.dayStart;
  pinned = [];
  const nowLine = h('div', { class: 'now-line', id: 'guide-now-line', hidden: true });
  $('.heads', root).replaceChildren(...built.headers);
  $('.cols', root).replaceChildren(...built.bodies, nowLine);
  pinWhenIdle();
  pickCurrent(nowSeconds());
  placeNowLine();
  clearInterval(nowTimer);
  nowTimer = setInterval(placeNowLine, 30000);
}

// The names of the services whose programmes share a column, on their
// lanes; fetched once the day is shown.
async function labelColumns() {
  const turn = loads.latest();
  serviceNames = await channelNames();
  if (!loads.current(turn)) return;
  for (const column of state.columns) {
    if (column.hidden) continue;
    for (const lane of $$(`#guide-ch-${column.index} .ch-lane`, root)) {
      const name = serviceName(Number(lane.dataset.sid), column);
      if (lane.textContent !== name) {
        lane.textContent = name;
        lane.title = name;
      }
    }
  }
  if (currentLayout() === 'list' && visibleColumns().some((column) => column.lanes && column.lanes.length)) renderChannelList();
}

function placeNowLine() {
  const line = $('#guide-now-line', root);
  if (!line) return;
  const now = nowSeconds();
  const minutes = (now - state.dayStart) / 60;
  const inDay = minutes >= 0 && minutes < 24 * 60 && state.columns.length > 0;
  const label = $('#guide-now-label', root);
  line.hidden = !inDay;
  if (label) label.hidden = !inDay;
  if (!inDay) return;
  line.style.top = `calc(${minutes * unitsPerMinute} * var(--u))`;
  label.style.top = `calc(${minutes * unitsPerMinute} * var(--u))`;
  label.textContent = formatTime(now);
  for (const column of state.columns) {
    (column.boxes || []).forEach((box, i) => {
      if (column.events[i].end <= now) box.classList.add('past');
    });
  }
}

// The scroll position that shows the current time a little below the
// channel heads, from the hour axis alone (so it can be had before the
// day's boxes are in); null when the time is not in the day or the grid
// is not shown.
function nowScrollTop(dayStart) {
  const axis = $('.axis', root);
  const height = axis.offsetHeight;
  const minutes = (nowSeconds() - dayStart) / 60;
  if (!height || minutes < 0 || minutes >= 24 * 60) return null;
  const scroll = $('#guide-scroll', root);
  const line = (minutes * unitsPerMinute * height) / dayUnits;
  return Math.max(0, line - $('.heads', root).offsetHeight - scroll.clientHeight * 0.15);
}

// The grid or the list put at an hour of the shown day (朝・昼・夕方・夜):
// a phone's day is several screens long.
function jumpToHour(hour) {
  const at = state.dayStart + ((hour - dayStartHour + 24) % 24) * 3600;
  if (currentLayout() === 'grid') {
    const axis = $('.axis', root);
    const top = ((at - state.dayStart) / 60) * unitsPerMinute * axis.offsetHeight / dayUnits;
    $('#guide-scroll', root).scrollTo({ top: Math.max(0, top) });
    return;
  }
  const items = $$('.day-items .ch-item', root);
  const target = items.find((item) => Number(item.dataset.end) > at) || items[items.length - 1];
  if (!target) return;
  const nav = $('.guide-list .ch-nav', root);
  window.scrollTo({ top: window.scrollY + target.getBoundingClientRect().top - nav.offsetHeight - 8 });
}

function scrollToNow(smooth) {
  const top = state.columns.length > 0 ? nowScrollTop(state.dayStart) : null;
  if (top !== null) $('#guide-scroll', root).scrollTo({ top, behavior: smooth ? 'smooth' : 'auto' });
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

// ---- One channel's day as a list: the phone's guide. Now and next at the
// top, every programme below; other channels by swipe or the buttons. ----

function initChannelList() {
  const list = $('#guide-list', root);
  $('#guide-ch-prev', root).addEventListener('click', () => moveChannel(-1));
  $('#guide-ch-next', root).addEventListener('click', () => moveChannel(1));
  list.addEventListener('click', (event) => {
    const item = event.target.closest('.ch-item');
    if (item) openDetail(Number(item.dataset.sid), Number(item.dataset.eid), item);
  });
  // A horizontal swipe moves between channels; a vertical one scrolls.
  let touch = null;
  list.addEventListener('touchstart', (event) => {
    if (event.touches.length !== 1) { touch = null; return; }
    touch = { x: event.touches[0].clientX, y: event.touches[0].clientY, at: Date.now() };
  }, { passive: true });
  list.addEventListener('touchend', (event) => {
    if (!touch || event.changedTouches.length !== 1) return;
    const dx = event.changedTouches[0].clientX - touch.x;
    const dy = event.changedTouches[0].clientY - touch.y;
    const quick = Date.now() - touch.at < 800;
    touch = null;
    if (quick && Math.abs(dx) >= 60 && Math.abs(dx) > 2 * Math.abs(dy)) moveChannel(dx < 0 ? 1 : -1);
  });
  list.addEventListener('keydown', (event) => {
    if (event.target.closest('select, input')) return;
    if (event.key === 'ArrowLeft' || event.key === 'ArrowRight') {
      event.preventDefault();
      moveChannel(event.key === 'ArrowRight' ? 1 : -1);
    }
  });
}

function visibleColumns() {
  return state.columns.filter((column) => !column.hidden);
}

function moveChannel(step) {
  const columns = visibleColumns();
  if (columns.length === 0) return;
  state.channel = (Math.min(state.channel, columns.length - 1) + step + columns.length) % columns.length;
  updateHash();
  renderChannelList();
}

function listItem(event, now, className, column) {
  const mark = markInfo(event.mark, (state.conflicts || new Set()).has(`${event.sid}:${event.eid}`));
  const classes = ['ch-item', `g${event.genre}`, className];
  if (event.end <= now) classes.push('past');
  if (event.start <= now && event.end > now) classes.push('on-air');
  if (mark) classes.push(...mark.className.split(' '));
  return h('li', null, h('button', {
    type: 'button', class: classes.filter(Boolean).join(' '),
    dataset: { sid: event.sid, eid: event.eid, start: event.start, end: event.end },
  },
  h('span', { class: 'ch-item-time' }, `${formatTime(event.start)}〜${formatTime(event.end)}`),
  // Services that share the channel interleave: each row names its own.
  column && column.lanes && column.lanes.length > 0 && h('span', { class: 'ch-item-service' }, serviceName(event.sid, column)),
  mark && markBadge(mark),
  h('span', { class: 'ch-item-title' }, event.title || '（番組名なし）')));
}

function renderChannelList() {
  const columns = visibleColumns();
  const name = $('#guide-ch-name', root);
  const body = $('#guide-ch-body', root);
  if (columns.length === 0) {
    name.textContent = '';
    clear(body);
    return;
  }
  state.channel = Math.min(state.channel, columns.length - 1);
  const column = columns[state.channel];
  const { channel } = column;
  const number = shownChannelNumber(channel.number);
  name.textContent = `${number} ${channel.name}`;
  $('#guide-ch-pos', root).textContent = `${state.channel + 1}/${columns.length}`;
  const now = nowSeconds();
  const events = [...column.events].sort((a, b) => a.start - b.start);
  const parts = [];
  if (state.day === 0) {
    // Now and next of each service: two services on air at once are two
    // programmes on now, one on each.
    const services = column.lanes && column.lanes.length ? column.lanes.map((lane) => lane.sid) : [null];
    const items = [];
    let onAir = false;
    for (const sid of services) {
      const own = sid === null ? events : events.filter((event) => event.sid === sid);
      const current = own.findIndex((event) => event.end > now);
      if (current < 0) continue;
      const live = own[current].start <= now;
      onAir = onAir || live;
      items.push(...own.slice(current, current + 2).map((event, i) => listItem(event, now, i === 0 && live ? 'now' : 'next', column)));
    }
    if (items.length) {
      parts.push(h('h3', { class: 'ch-sub-head' }, onAir ? '今と次' : '次の番組'), h('ol', { class: 'ch-items now-next' }, items));
    }
  }
  parts.push(h('h3', { class: 'ch-sub-head' }, `${dayLabel(state.day)}の番組`));
  if (column.error) parts.push(h('p', { class: 'col-note' }, '読み込めませんでした'));
  else if (events.length === 0) parts.push(h('p', { class: 'col-note' }, '番組情報がありません'));
  else parts.push(h('ol', { class: 'ch-items day-items' }, events.map((event) => listItem(event, now, '', column))));
  clear(body).append(...parts);
  body.dataset.channel = String(channel.key);
}
