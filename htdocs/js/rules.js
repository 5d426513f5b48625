// 自動予約: the standing rules Korvane reserves by; list, add, edit, delete.
import { apiList } from './api.js';
import { h, $, clear } from './dom.js';
import { genreName, zoneName, searchModeName } from './format.js';
import { searchFields } from './fields.js';
import { applyLiveState, performChange, showError } from './ui.js';
import { searchHash } from './search.js';

let root;
let dialog;
let fields;
let editing = null;
let opener = null;
let loadToken = 0;

export function initRules(section) {
  root = section;
  dialog = $('#rule-dialog');
  fields = searchFields('rule');
  $('#rule-form', dialog).prepend(fields.node);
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

function readRule(row) {
  if (!Array.isArray(row) || row.length < 7) return null;
  return {
    id: Number(row[0]), sid: Number(row[1]), label: String(row[2] ?? ''), keyword: String(row[3] ?? ''),
    genre: Number(row[4]), zonetime: Number(row[5]), mode: Number(row[6]),
  };
}

export async function loadRules() {
  const token = ++loadToken;
  const body = $('#rule-body', root);
  const status = $('#rule-status', root);
  status.textContent = '読み込み中…';
  root.dataset.state = 'loading';
  let rules;
  try {
    rules = (await apiList('/api/autoprogList')).map(readRule).filter(Boolean);
  } catch (error) {
    if (token !== loadToken) return;
    showError(error);
    status.textContent = '自動予約を読み込めませんでした。';
    root.dataset.state = 'failed';
    return;
  }
  if (token !== loadToken) return;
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
          performChange('自動予約の削除', '/api/autoprogDelete', { num: rule.id }, 'autoprog');
        } }, '削除')));
}

async function openRuleForm(rule, from) {
  editing = rule;
  opener = from;
  $('#rule-dialog-title').textContent = rule ? '自動予約を変更' : '自動予約を追加';
  $('#rule-submit', dialog).textContent = rule ? '変更する' : '追加する';
  await fields.write(rule || { keyword: '', sid: 65535, genre: -1, zonetime: 0, mode: 0 });
  applyLiveState(dialog);
  dialog.showModal();
  fields.focus();
}

async function submitRule(event) {
  event.preventDefault();
  const values = fields.read();
  const done = await performChange(editing ? '自動予約の変更' : '自動予約の追加', '/api/autoprogRegist',
    { num: editing ? editing.id : 0, ...values }, 'autoprog');
  if (done) dialog.close();
}
