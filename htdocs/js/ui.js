// What every view shares: Korvane's status, error messages, the outcome of
// changes, and the disabling of change controls while Korvane is absent.
import { liveCheck, sendChange } from './api.js';
import { $, $$, h, clear } from './dom.js';

// What the page knows of the two programs behind it: null until the first
// answer, then 'live' (Korvane runs), 'absent' (Zentrolink answers, Korvane
// does not run) or 'unreachable' (Zentrolink itself gives no answer).
let reach = null;
let liveTimer = 0;
// A light request: asked often while the page is looked at, and oftener
// while a change cannot be made, so that the way back is seen soon.
const livePollMs = 5000;
const downPollMs = 2500;

// Changes cannot succeed while either program is missing.
function changesBlocked() {
  return reach === 'absent' || reach === 'unreachable';
}

// Why a change control is greyed, in words for the place it stands in.
function blockedReason() {
  return reach === 'unreachable'
    ? 'Zentrolink に接続できないため、今は変更できません。つながると自動で使えるようになります。'
    : 'Korvane が停止中のため、今は変更できません。Korvane を起動すると自動で使えるようになります。';
}

// Every control that changes something carries data-change; while changes
// cannot succeed they are disabled and point at the explanation. In a
// dialog, which covers the banner, the reason is written beside them.
export function applyLiveState(root = document) {
  const blocked = changesBlocked();
  for (const control of $$('[data-change]', root)) {
    control.disabled = blocked;
    // The explanation joins the control's own description, if it has one.
    const own = (control.getAttribute('aria-describedby') || '').split(' ')
      .filter((id) => id && id !== 'korvane-absent-text');
    if (blocked) own.push('korvane-absent-text');
    if (own.length) control.setAttribute('aria-describedby', own.join(' '));
    else control.removeAttribute('aria-describedby');
  }
  for (const dialog of $$('dialog')) {
    for (const row of $$('.actions, .form-actions', dialog)) {
      if (!$('[data-change]', row)) continue;
      let reason = row.previousElementSibling;
      if (!reason || !reason.classList.contains('live-reason')) {
        reason = h('p', { class: 'live-reason', role: 'note' });
        row.before(reason);
      }
      reason.hidden = !blocked;
      reason.textContent = blocked ? blockedReason() : '';
    }
  }
}

const statusWords = {
  live: 'Korvane 動作中', absent: 'Korvane 停止中', unreachable: 'Zentrolink に接続できません',
};

function showLive() {
  const status = $('#korvane-status');
  const banner = $('#korvane-absent');
  status.classList.toggle('live', reach === 'live');
  status.classList.toggle('absent', reach === 'absent');
  status.classList.toggle('unreachable', reach === 'unreachable');
  $('.status-text', status).textContent = statusWords[reach] || 'Korvane 確認中…';
  banner.hidden = !changesBlocked();
  $('#korvane-absent-text strong').textContent = reach === 'unreachable'
    ? 'Zentrolink に接続できません。' : 'Korvane が起動していません。';
  $('#korvane-absent-text .banner-more').textContent = reach === 'unreachable'
    ? '表示中の内容は古いかもしれません。予約や自動予約の変更はできません。つながると自動で元に戻ります。'
    : '番組表や予約は見られますが、予約や自動予約の追加・変更・削除はできません。Korvane を起動すると自動で使えるようになります。';
  document.body.classList.toggle('korvane-absent', changesBlocked());
  applyLiveState();
}

// Messages about a lost connection, once answers come again.
function clearNetworkErrors() {
  for (const item of $$('#messages .message[data-kind="network"]')) item.remove();
}

// Checks at once (a view opened, the window came back, a request failed);
// the next regular check is counted from here.
export async function checkLive() {
  clearTimeout(liveTimer);
  const before = reach;
  try {
    reach = (await liveCheck()) ? 'live' : 'absent';
  } catch (error) {
    if (error.kind === 'network') reach = 'unreachable';
    else showError(error);
  }
  if (before === 'unreachable' && reach !== 'unreachable') clearNetworkErrors();
  if (reach !== before) {
    showLive();
    // Back after a lost connection: the view shown may be out of date or
    // failed; it is drawn again.
    if (before === 'unreachable') document.dispatchEvent(new CustomEvent('zl:reconnected'));
  }
  if (document.visibilityState !== 'hidden') {
    liveTimer = setTimeout(checkLive, reach === 'live' ? livePollMs : downPollMs);
  }
  return reach === null ? null : reach === 'live';
}

// A check soon, not one per failed request of a view that asks many.
let soonTimer = 0;
function checkSoon() {
  clearTimeout(soonTimer);
  soonTimer = setTimeout(checkLive, 50);
}

export function startLiveWatch() {
  showLive();
  checkLive();
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') checkLive();
    else clearTimeout(liveTimer);
  });
  window.addEventListener('online', checkLive);
  window.addEventListener('offline', checkLive);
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
  if (error && error.kind === 'network') checkSoon();
  const item = h('div', { class: 'message error', dataset: { text, kind: (error && error.kind) || '' } },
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
// disabled while the request runs; `options.undo` is offered in the toast;
// `options.quiet` leaves the toast of success to the caller.
export async function performChange(words, path, params, what, options = {}) {
  const { doing, done: doneText, failed } = words;
  if (changesBlocked()) {
    showToast(`${doing}：${reach === 'unreachable' ? 'Zentrolink に接続できない' : 'Korvane が停止中の'}ため変更できません。`, false);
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
      button.disabled = changesBlocked();
      button.removeAttribute('aria-busy');
    }
  }
  if (answer === '1') {
    // `quiet`: the caller tells the outcome itself, once it knows more.
    if (!options.quiet) showToast(doneText, true, options.undo);
  } else {
    // "0" gives no reason; Korvane's absence is the one we can tell.
    const live = await checkLive();
    const reason = live === false ? 'Korvane が停止中です。' : 'サーバーが受け付けませんでした。';
    showToast(`${failed}。${reason}`, false);
  }
  document.dispatchEvent(new CustomEvent('zl:changed', { detail: { what } }));
  return answer === '1';
}
