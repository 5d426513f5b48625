// 自動予約: the standing rules Korvane reserves by; list, add, edit, delete.
import { apiList } from './api.js';
import { formatSpan } from './format.js';
import { loadSchedule, reservationOf } from './schedule.js';
import { h, $, clear, turns } from './dom.js';
import { genreName, zoneName, searchModeName } from './format.js';
import { searchFields } from './fields.js';
import { applyLiveState, changeWords, performChange, showError } from './ui.js';
import { searchHash } from './address.js';
import { allTerrestrial, tunerPool } from './service_key.js';
import { readRuleRow, readSearchRow } from './rows.js';

let root;
let dialog;
let fields;
let editing = null;
let opener = null;
const loads = turns();

export function initRules(section) {
  root = section;
  dialog = $('#rule-dialog');
  fields = searchFields('rule');
  $('#rule-form', dialog).prepend(fields.node);
  // The preview follows the settings as they are changed.
  $('#rule-form', dialog).addEventListener('input', schedulePreview);
  $('#rule-form', dialog).addEventListener('change', schedulePreview);
  $('#rule-form', dialog).addEventListener('submit', submitRule);
  $('#rule-cancel', dialog).addEventListener('click', () => dialog.close());
  dialog.addEventListener('close', () => {
    if (opener && opener.isConnected) opener.focus();
  });
  $('#rule-add', root).addEventListener('click', (event) => openRuleForm(null, event.currentTarget));
  $('#rule-refresh', root).addEventListener('click', loadRules);
  document.addEventListener('zl:changed', (event) => {
    if (event.detail.what === 'autoprog' && !root.hidden) loadRules();
  });
}

export function showRules() {
  loadRules();
}

async function loadRules() {
  const turn = loads.take();
  const body = $('#rule-body', root);
  const status = $('#rule-status', root);
  status.textContent = '読み込み中…';
  root.dataset.state = 'loading';
  let rules;
  try {
    rules = (await apiList('/api/autoprogList')).map(readRuleRow).filter(Boolean);
  } catch (error) {
    if (!loads.current(turn)) return;
    showError(error);
    status.textContent = '自動予約を読み込めませんでした。';
    root.dataset.state = 'failed';
    return;
  }
  if (!loads.current(turn)) return;
  clear(body).append(...rules.map(ruleRow));
  status.textContent = rules.length ? `${rules.length}件の自動予約` : '自動予約はありません。';
  $('.rule-table', root).hidden = rules.length === 0;
  $('#rule-empty', root).hidden = rules.length !== 0;
  applyLiveState(body);
  root.dataset.state = 'ready';
}

function searchLink(rule) {
  return searchHash(rule);
}

function ruleRow(rule) {
  const name = rule.keyword || '（キーワードなし）';
  return h('tr', { class: 'rule-row', dataset: { id: rule.id } },
    h('th', { scope: 'row', class: 'keyword', dataset: { label: 'キーワード' } }, name),
    h('td', { dataset: { label: 'チャンネル' } }, rule.label || String(rule.sid)),
    h('td', { dataset: { label: 'ジャンル' } }, rule.genre >= 0 ? genreName(rule.genre) : 'すべて'),
    h('td', { dataset: { label: '時間帯' } }, zoneName(rule.zonetime)),
    h('td', { dataset: { label: '範囲' } }, searchModeName(rule.mode)),
    h('td', { class: 'actions', dataset: { label: '操作' } },
      h('a', { class: 'button', href: searchLink(rule), 'aria-label': `検索：${name}` }, '検索'),
      h('button', { type: 'button', dataset: { change: '' }, 'aria-label': `編集：${name}`,
        onclick: (event) => openRuleForm(rule, event.currentTarget) }, '編集'),
      h('button', { type: 'button', class: 'danger', dataset: { change: '' }, 'aria-label': `削除：${name}`,
        onclick: () => {
          if (!window.confirm(`自動予約「${name}」を削除しますか？`)) return;
          performChange(changeWords.ruleDelete, '/api/autoprogDelete', { num: rule.id }, 'autoprog');
        } }, '削除')));
}

// A search offered as a new rule: shown with its preview before it is
// saved, never saved at once.
export function proposeRule(values, from) {
  return openRuleForm(null, from, values);
}

let proposing = false;

async function openRuleForm(rule, from, values = null) {
  editing = rule;
  proposing = Boolean(values);
  opener = from;
  $('#rule-dialog-title').textContent = rule ? '自動予約を変更' : '自動予約を追加';
  $('#rule-submit', dialog).textContent = rule ? '変更する' : '追加する';
  $('#rule-error', dialog).textContent = '';
  await fields.write(rule || values || { keyword: '', sid: allTerrestrial, genre: -1, zonetime: 0, mode: 0 });
  applyLiveState(dialog);
  dialog.showModal();
  fields.focus();
  runPreview();
}

// ---- Preview: the search the rule makes, now, with each programme's
// reservation state, before the rule is saved. ----

let previewTimer = 0;
const previews = turns();
const previewShown = 30;

function schedulePreview(event) {
  if (event && event.target && event.target.closest('.rule-preview')) return;
  clearTimeout(previewTimer);
  previewTimer = setTimeout(runPreview, 400);
}

async function runPreview() {
  clearTimeout(previewTimer);
  const turn = previews.take();
  const values = fields.read();
  const status = $('#rule-preview-status', dialog);
  const list = $('#rule-preview-list', dialog);
  const section = $('.rule-preview', dialog);
  section.dataset.state = 'loading';
  status.textContent = '探しています…';
  let results;
  let schedule = null;
  try {
    [results, schedule] = await Promise.all([
      apiList('/api/eventSearch', values),
      loadSchedule().catch(() => null),
    ]);
  } catch (error) {
    if (!previews.current(turn)) return;
    status.textContent = '予約される番組を調べられませんでした。';
    section.dataset.state = 'failed';
    return;
  }
  if (!previews.current(turn)) return;
  const rows = results.map(readSearchRow).filter(Boolean);
  const more = rows.length >= 200 ? '200件以上' : `${rows.length}件`;
  const clashes = schedule ? rows.filter((row) => wouldConflict(row, schedule)).length : 0;
  status.textContent = rows.length === 0 ? '今の番組表には、この条件で予約される番組はありません。'
    : `${fields.channelLabel()}で${more}が予約されます` + (rows.length > previewShown ? `（始まりの早い${previewShown}件を表示）。` : '。');
  // A rule that reserves a great many, or many that cannot record, is
  // most likely not what was meant.
  const warnings = [];
  if (rows.length >= manyReservations) warnings.push(`${more}はとても多い数です。キーワードやチャンネル、時間帯で絞ることを考えてください。`);
  if (clashes) warnings.push(`うち${clashes}件は今の予約と重なり、録画できないおそれがあります。`);
  const warning = $('#rule-preview-warning', dialog) || h('p', { id: 'rule-preview-warning', class: 'preview-warning', role: 'note' });
  if (!warning.isConnected) status.after(warning);
  warning.textContent = warnings.join('');
  warning.hidden = warnings.length === 0;
  clear(list).append(...rows.slice(0, previewShown).map((row) => {
    const index = reservationOf(schedule, row.sid, row.eid);
    const mark = index >= 0 ? schedule.rows[index].mark : row.count > 0 ? '○' : '';
    const state = !mark ? '未予約' : mark === '×' ? '予約済み・録画できません' : mark === '―' ? '予約済み・無効'
      : '予約済み';
    return h('li', { class: `preview-item${mark === '×' ? ' conflict' : ''}`, dataset: { sid: row.sid, eid: row.eid, start: row.start } },
      h('span', { class: 'when' }, formatSpan(row.start, row.start + row.length)), ' ',
      h('span', { class: 'channel' }, row.channel), ' ',
      h('span', { class: 'title' }, row.title || '（番組名なし）'), ' ',
      h('span', { class: 'state' }, `（${state}）`));
  }));
  section.dataset.state = 'ready';
}

// A preview of more than this many reservations is warned about.
const manyReservations = 50;

// Whether a programme not yet reserved would be one too many for the
// tuners: as many enabled reservations of its pool overlap it as can run.
function wouldConflict(row, schedule) {
  if (row.count > 0) return false;
  const end = row.start + row.length;
  const overlapping = schedule.rows.filter((other) => other.mark !== '―' && tunerPool(other.sid) === tunerPool(row.sid) &&
    other.start < end && other.start + other.length > row.start);
  return overlapping.length >= schedule.capacity;
}

// The same settings as a rule already kept: saved twice they would make
// two identical rules.
function sameRule(a, b) {
  return a.keyword === b.keyword && Number(a.sid) === Number(b.sid) && Number(a.genre) === Number(b.genre) &&
    Number(a.zonetime) === Number(b.zonetime) && Number(a.mode ? 1 : 0) === Number(b.mode ? 1 : 0);
}

async function submitRule(event) {
  event.preventDefault();
  const values = fields.read();
  let kept = [];
  try {
    kept = (await apiList('/api/autoprogList')).map(readRuleRow).filter(Boolean);
  } catch (error) {
    showError(error);
  }
  const twin = kept.find((rule) => (!editing || rule.id !== editing.id) && sameRule(rule, values));
  if (twin) {
    $('#rule-error', dialog).textContent = `同じ条件の自動予約がもうあります（「${twin.keyword || 'キーワードなし'}」）。条件を変えるか、やめてください。`;
    return;
  }
  // An empty keyword matches every programme of the chosen channels.
  if (!values.keyword && !window.confirm('キーワードなしの自動予約は、条件に合うすべての番組を予約します。登録しますか？')) {
    $('#rule-error', dialog).textContent = 'キーワードを入れてください（空のまま登録するには確認で「OK」を選びます）。';
    fields.focus();
    return;
  }
  const words = editing ? changeWords.ruleEdit : proposing ? changeWords.ruleSave : changeWords.ruleAdd;
  const done = await performChange(words, '/api/autoprogRegist',
    { num: editing ? editing.id : 0, ...values }, 'autoprog', { button: $('#rule-submit', dialog) });
  if (done) dialog.close();
}
