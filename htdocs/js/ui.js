// What every view shares: Korvane's status, error messages, the outcome of
// changes, and the disabling of change controls while Korvane is absent.
import { liveCheck, sendChange } from './api.js';
import { $, $$, h, clear } from './dom.js';

// null until the first answer, then true or false.
let korvaneLive = null;
let liveTimer = 0;
const livePollMs = 15000;

export function isKorvaneLive() {
  return korvaneLive;
}

// Every control that changes something carries data-change; while Korvane is
// absent they are disabled and point at the explanation.
export function applyLiveState(root = document) {
  const absent = korvaneLive === false;
  for (const control of $$('[data-change]', root)) {
    control.disabled = absent;
    if (absent) control.setAttribute('aria-describedby', 'korvane-absent-text');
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

export function clearErrors() {
  clear($('#messages'));
}

let toastTimer = 0;
export function showToast(text, ok) {
  const toast = $('#toast');
  toast.textContent = text;
  toast.className = ok ? 'toast ok' : 'toast failed';
  toast.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => { toast.hidden = true; }, 6000);
}

// One change: refused at once while Korvane is absent; otherwise a fresh
// ticket, the request, the server's "1" or "0" shown, and the views told
// what changed (`what`: "program" or "autoprog").
export async function performChange(label, path, params, what) {
  if (korvaneLive === false) {
    showToast(`${label}：Korvane が停止中のため変更できません。`, false);
    return false;
  }
  let answer;
  try {
    answer = await sendChange(path, params);
  } catch (error) {
    showError(error);
    showToast(`${label}：送れませんでした。`, false);
    return false;
  }
  if (answer === '1') {
    showToast(`${label}：完了しました（結果 1）`, true);
  } else {
    // "0" gives no reason; Korvane's absence is the one we can tell.
    const live = await checkLive();
    const reason = live === false ? 'Korvane が停止中です。' : 'サーバーが受け付けませんでした。';
    showToast(`${label}：できませんでした（結果 0）。${reason}`, false);
  }
  document.dispatchEvent(new CustomEvent('zl:changed', { detail: { what } }));
  return answer === '1';
}
