// What every view shares: Korvane's status, error messages, the outcome of
// changes, and the disabling of change controls while Korvane is absent.
import { liveCheck, sendChange } from './api.js';
import { $, $$, h, clear } from './dom.js';

// null until the first answer, then true or false.
let korvaneLive = null;
let liveTimer = 0;
const livePollMs = 15000;

// Every control that changes something carries data-change; while Korvane is
// absent they are disabled and point at the explanation.
export function applyLiveState(root = document) {
  const absent = korvaneLive === false;
  for (const control of $$('[data-change]', root)) {
    control.disabled = absent;
    // The explanation joins the control's own description, if it has one.
    const own = (control.getAttribute('aria-describedby') || '').split(' ')
      .filter((id) => id && id !== 'korvane-absent-text');
    if (absent) own.push('korvane-absent-text');
    if (own.length) control.setAttribute('aria-describedby', own.join(' '));
    else control.removeAttribute('aria-describedby');
  }
}

function showLive() {
  const status = $('#korvane-status');
  const banner = $('#korvane-absent');
  status.classList.toggle('live', korvaneLive === true);
  status.classList.toggle('absent', korvaneLive === false);
  $('.status-text', status).textContent =
    korvaneLive === null ? '確認中…' : korvaneLive ? '動作中' : '停止中';
  banner.hidden = korvaneLive !== false;
  document.body.classList.toggle('korvane-absent', korvaneLive === false);
  applyLiveState();
}

export async function checkLive() {
  clearTimeout(liveTimer);
  try {
    const live = await liveCheck();
    if (live !== korvaneLive) {
      korvaneLive = live;
      showLive();
    }
  } catch (error) {
    showError(error);
  } finally {
    liveTimer = setTimeout(checkLive, livePollMs);
  }
  return korvaneLive;
}

export function startLiveWatch() {
  showLive();
  checkLive();
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') checkLive();
  });
}

// Error messages stay until dismissed; the same text is shown once.
export function showError(error) {
  const text = error && error.message ? error.message : String(error);
  const box = $('#messages');
  for (const item of $$('.message', box)) {
    if (item.dataset.text === text) {
      item.classList.remove('flash');
      void item.offsetWidth;
      item.classList.add('flash');
      return;
    }
  }
  const item = h('div', { class: 'message error', dataset: { text } },
    h('span', null, text),
    h('button', { type: 'button', class: 'dismiss', 'aria-label': 'このメッセージを閉じる',
      onclick: () => item.remove() }, '×'));
  box.appendChild(item);
}

let toastTimer = 0;

// What a change is called while it runs, once done, and when refused.
export const changeWords = {
  reserve: { doing: '予約', done: '予約しました', failed: '予約できませんでした' },
  cancel: { doing: '予約の取り消し', done: '予約を取り消しました', failed: '予約を取り消せませんでした' },
  disable: { doing: '無効にする', done: '無効にしました', failed: '無効にできませんでした' },
  enable: { doing: '有効にする', done: '有効にしました', failed: '有効にできませんでした' },
  select: { doing: '選択', done: '選択しました', failed: '選択できませんでした' },
  unselect: { doing: '選択の解除', done: '選択を外しました', failed: '選択を外せませんでした' },
  priority: { doing: '優先度の変更', done: '優先度を変えました', failed: '優先度を変えられませんでした' },
  remove: { doing: '予約の削除', done: '予約を削除しました', failed: '予約を削除できませんでした' },
  timeAdd: { doing: '時間指定の予約', done: '時間指定で予約しました', failed: '時間指定で予約できませんでした' },
  timeEdit: { doing: '予約の変更', done: '予約を変更しました', failed: '予約を変更できませんでした' },
  ruleAdd: { doing: '自動予約の追加', done: '自動予約を追加しました', failed: '自動予約を追加できませんでした' },
  ruleEdit: { doing: '自動予約の変更', done: '自動予約を変更しました', failed: '自動予約を変更できませんでした' },
  ruleSave: { doing: '自動予約の登録', done: '自動予約に登録しました', failed: '自動予約に登録できませんでした' },
  ruleDelete: { doing: '自動予約の削除', done: '自動予約を削除しました', failed: '自動予約を削除できませんでした' },
};

// The toast lives in the top dialog while one is open: a modal dialog makes
// the rest of the page inert, which would dim it and keep it unannounced.
function toastHome() {
  const open = Array.from(document.querySelectorAll('dialog[open]'));
  return open.length ? open[open.length - 1] : document.body;
}

// A dialog that closes hands the toast on, still showing.
document.addEventListener('close', (event) => {
  const toast = $('#toast');
  if (toast && event.target.contains(toast)) toastHome().appendChild(toast);
}, true);

// `action`: {label, run} for a button in the toast (an undo). A toast with
// an action stays longer: the user has to read it and reach for it.
export function showToast(text, ok, action) {
  const toast = $('#toast');
  const home = toastHome();
  if (toast.parentNode !== home) home.appendChild(toast);
  clear(toast).appendChild(h('span', { class: 'toast-text' }, text));
  if (action) {
    toast.appendChild(h('button', { type: 'button', class: 'toast-action', onclick: () => {
      toast.hidden = true;
      action.run();
    } }, action.label));
  }
  toast.className = ok ? 'toast ok' : 'toast failed';
  toast.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => { toast.hidden = true; }, action ? 8000 : 4000);
}

export function hideToast() {
  $('#toast').hidden = true;
}

// Changes by their key; a second request for the same thing while the
// first runs is dropped (a double click sent two and showed an error).
const running = new Set();

// One change: refused at once while Korvane is absent; otherwise a fresh
// ticket, the request, the outcome shown in words, and the views told what
// changed (`what`: "program" or "autoprog").
// `words`: {doing, done, failed}, one of `changeWords`. `options.button` is
// disabled while the request runs; `options.undo` is offered in the toast.
export async function performChange(words, path, params, what, options = {}) {
  const { doing, done: doneText, failed } = words;
  if (korvaneLive === false) {
    showToast(`${doing}：Korvane が停止中のため変更できません。`, false);
    return false;
  }
  const key = `${path}?${JSON.stringify(params)}`;
  if (running.has(key)) return false;
  running.add(key);
  const button = options.button;
  if (button) {
    button.disabled = true;
    button.setAttribute('aria-busy', 'true');
  }
  let answer;
  try {
    answer = await sendChange(path, params);
  } catch (error) {
    showError(error);
    showToast(`${doing}：送れませんでした。`, false);
    return false;
  } finally {
    running.delete(key);
    if (button) {
      button.disabled = korvaneLive === false;
      button.removeAttribute('aria-busy');
    }
  }
  if (answer === '1') {
    showToast(doneText, true, options.undo);
  } else {
    // "0" gives no reason; Korvane's absence is the one we can tell.
    const live = await checkLive();
    const reason = live === false ? 'Korvane が停止中です。' : 'サーバーが受け付けませんでした。';
    showToast(`${failed}。${reason}`, false);
  }
  document.dispatchEvent(new CustomEvent('zl:changed', { detail: { what } }));
  return answer === '1';
}
