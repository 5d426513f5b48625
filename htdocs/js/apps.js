// 他のアプリで見る: the addresses media centres and players take (the
// playlist, the guide, the tuner device), each with a copy button, the
// commands for VLC and mpv, and the replacement of the player key that
// those addresses carry. A dialog opened from the top bar, so that it
// joins the page with one line in index.html.
import { apiJson, sendChange } from './api.js';
import { $, h } from './dom.js';
import { showError, showToast } from './ui.js';

let dialog = null;
let currentKey = '';

// The addresses as this browser reaches the server: its own scheme, host and
// port, which are the ones other apps on the same network reach it by.
function addresses(key) {
  const origin = location.origin;
  const query = key ? `?key=${key}` : '';
  const playlist = `${origin}/iptv/channels.m3u8${query}`;
  return {
    playlist,
    guide: `${origin}/iptv/guide.xml${query}`,
    device: key ? `${origin}/iptv/key/${key}/` : `${origin}/`,
    vlc: `vlc "${playlist}"`,
    mpv: `mpv "${playlist}"`,
  };
}

// Copies with the clipboard where the page may use it (a secure context),
// else through a selection, which works over plain HTTP too.
async function copyText(text, field) {
  try {
    if (navigator.clipboard && window.isSecureContext) {
      await navigator.clipboard.writeText(text);
      return true;
    }
  } catch (error) {
    // Denied: the selection below still works.
  }
  field.focus();
  field.select();
  let done = false;
  try {
    done = document.execCommand('copy');
  } catch (error) {
    done = false;
  }
  return done;
}

function addressRow(id, label, note) {
  const field = h('input', { type: 'text', id, class: 'apps-address', readonly: true, spellcheck: 'false',
    autocomplete: 'off', onfocus: (event) => event.target.select() });
  const button = h('button', { type: 'button', class: 'small apps-copy', 'aria-label': `${label}をコピー`,
    onclick: async () => {
      const ok = await copyText(field.value, field);
      showToast(ok ? `${label}をコピーしました` : 'コピーできませんでした。欄を選んで手でコピーしてください。', ok);
    } }, 'コピー');
  return h('div', { class: 'apps-row' },
    h('label', { for: id }, label),
    h('div', { class: 'apps-line' }, field, button),
    note ? h('p', { class: 'apps-note' }, note) : null);
}

function fill(key) {
  currentKey = key;
  const values = addresses(key);
  for (const [name, value] of Object.entries(values)) $(`#apps-${name}`, dialog).value = value;
  $('#apps-keyless', dialog).hidden = Boolean(key);
  $('#apps-keyed', dialog).hidden = !key;
}

async function load() {
  try {
    const key = await apiJson('/api/playerKey', null, '');
    fill(typeof key === 'string' && /^[0-9a-f]{32}$/.test(key) ? key : '');
  } catch (error) {
    showError(error);
  }
}

function confirmBox() {
  const box = h('div', { id: 'apps-confirm', class: 'apps-confirm', hidden: true, role: 'group',
    'aria-labelledby': 'apps-confirm-text' },
  h('p', { id: 'apps-confirm-text' },
    h('strong', null, 'キーを作り直すと、今のキーの入ったアドレスはすべて使えなくなります。'),
    'アプリに貼り付けたプレイリスト・番組表・チューナーは読めなくなり、見ているストリームも止まります。',
    '作り直したあと、新しいアドレスを各アプリに貼り直してください。'),
  h('div', { class: 'apps-buttons' },
    h('button', { type: 'button', class: 'danger', id: 'apps-renew-confirm', onclick: renew }, '作り直す'),
    h('button', { type: 'button', onclick: () => showConfirm(false) }, 'やめる')));
  return box;
}

function showConfirm(shown) {
  $('#apps-confirm', dialog).hidden = !shown;
  $('#apps-renew', dialog).setAttribute('aria-expanded', String(shown));
  if (shown) $('#apps-renew-confirm', dialog).focus();
}

async function renew() {
  const button = $('#apps-renew-confirm', dialog);
  button.disabled = true;
  button.setAttribute('aria-busy', 'true');
  const before = currentKey;
  try {
    const answer = await sendChange('/api/playerKeyRenew', {});
    await load();
    if (answer === '1' && currentKey && currentKey !== before) {
      showToast('キーを作り直しました。新しいアドレスをアプリに貼り直してください。', true);
      showConfirm(false);
    } else {
      showToast('キーを作り直せませんでした。サーバーが受け付けませんでした。', false);
    }
  } catch (error) {
    showError(error);
    showToast('キーを作り直せませんでした。', false);
  } finally {
    button.disabled = false;
    button.removeAttribute('aria-busy');
  }
}

function build() {
  dialog = h('dialog', { id: 'apps-dialog', class: 'dialog apps-dialog', 'aria-labelledby': 'apps-title' },
    h('div', { class: 'dialog-head' },
      h('h2', { id: 'apps-title' }, '他のアプリで見る'),
      h('form', { method: 'dialog' }, h('button', { class: 'close', 'aria-label': '閉じる' }, '×'))),
    h('div', { class: 'dialog-body' },
      h('p', { class: 'apps-lead' },
        'Kodi・Jellyfin・Plex・VLC・mpv などに、下のアドレスを貼り付けるとチャンネルと番組表が見られます。'),
      h('p', { id: 'apps-keyed', class: 'apps-warning', hidden: true },
        'アドレスにはプレーヤーキーが入っています。知った人はログインなしで番組を見られるので、人に教えないでください。'),
      h('p', { id: 'apps-keyless', class: 'apps-note', hidden: true },
        'ログインが無効なので、キーなしのアドレスで使えます。'),
      h('section', { 'aria-labelledby': 'apps-files-heading' },
        h('h3', { id: 'apps-files-heading' }, 'アドレス'),
        addressRow('apps-playlist', 'チャンネル一覧（M3U）', 'Kodi（IPTV Simple）、Jellyfin、IPTV アプリに。'),
        addressRow('apps-guide', '番組表（XMLTV）', 'チャンネル一覧といっしょに指定します。'),
        addressRow('apps-device', 'チューナー（Plex・Jellyfin）', 'Plex の「ライブ TV と DVR」で、デバイスのアドレスとして手で入力します。')),
      h('section', { 'aria-labelledby': 'apps-commands-heading' },
        h('h3', { id: 'apps-commands-heading' }, 'コマンド'),
        addressRow('apps-vlc', 'VLC'),
        addressRow('apps-mpv', 'mpv')),
      h('section', { 'aria-labelledby': 'apps-key-heading' },
        h('h3', { id: 'apps-key-heading' }, 'プレーヤーキー'),
        h('p', { class: 'apps-note' }, 'アドレスが人に知られたときは、キーを作り直してください。'),
        h('button', { type: 'button', id: 'apps-renew', 'aria-expanded': 'false', 'aria-controls': 'apps-confirm',
          onclick: () => showConfirm(true) }, 'キーを作り直す…'),
        confirmBox())));
  document.body.appendChild(dialog);
}

function open() {
  if (!dialog) build();
  showConfirm(false);
  dialog.showModal();
  load();
}

function init() {
  const link = h('link', { rel: 'stylesheet', href: 'apps.css' });
  document.head.appendChild(link);
  const button = h('button', { type: 'button', id: 'apps-open', class: 'apps-open', 'aria-haspopup': 'dialog',
    onclick: open }, '他のアプリで見る');
  $('header.top').appendChild(button);
}

init();
