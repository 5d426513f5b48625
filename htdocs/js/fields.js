// The five search settings (keyword, channel, genre, time zone, range) as
// form fields; the search and the automatic rules use the same ones.
import { h, uniqueId } from './dom.js';
import { genres, searchModes, zoneCodes } from './format.js';
import { fillChannelSelect } from './channels.js';
import { allTerrestrial } from './service_key.js';

function labelled(label, control, hint) {
  const id = control.id || uniqueId('field');
  control.id = id;
  const hintNode = hint && h('small', { class: 'hint', id: `${id}-hint` }, hint);
  if (hintNode) control.setAttribute('aria-describedby', hintNode.id);
  return h('div', { class: 'field' }, h('label', { for: id }, label), control, hintNode);
}

// What an IME types, in the forms the server's keyword parser reads: the
// full-width space separates words; a minus before a word leaves it out,
// typed as the full-width minus, the minus sign, or what a Japanese
// keyboard's minus key gives (ー, ‐: no Japanese word begins with them).
// Half-width katakana (ﾆｭｰｽ) are sent as the full-width ones the guide
// holds, as the server folds ＺＬ and ZL alike.
export function normaliseKeyword(text) {
  return String(text).replace(/[\uFF61-\uFF9F]+/g, (run) => run.normalize('NFKC'))
    .replace(/\u3000/g, ' ').trim().split(/\s+/)
    .map((word) => word.replace(/^[\uFF0D\u2212\u30FC\u2010\u2011\uFF70]/, '-')).join(' ');
}

// `everyChannel`: the channel choice a new search starts with.
export function searchFields(prefix, { everyChannel = allTerrestrial } = {}) {
  const keyword = h('input', { type: 'search', name: 'keyword', id: `${prefix}-keyword`,
    autocomplete: 'off', enterkeyhint: 'search', placeholder: '例：ニュース -天気' });
  const sid = h('select', { name: 'sid', id: `${prefix}-sid` },
    h('option', { value: String(everyChannel) }, everyChannel === allTerrestrial ? '地上D すべて' : 'すべて'));
  const genre = h('select', { name: 'genre', id: `${prefix}-genre` },
    h('option', { value: '-1' }, 'すべて'),
    genres.map((name, value) => (name === '予備' || name === '拡張') ? null
      : h('option', { value: String(value) }, name)));
  const zone = h('select', { name: 'zonetime', id: `${prefix}-zonetime` },
    zoneCodes.map(([value, name]) => h('option', { value: String(value) }, name)));
  const modeName = `${prefix}-mode`;
  const modes = searchModes.map(([value, name]) => h('label', { class: 'choice' },
    h('input', { type: 'radio', name: modeName, value: String(value), checked: value === 0 }), name));
  const fields = h('div', { class: 'fields' },
    labelled('キーワード', keyword,
      '空白で区切った語をすべて含む番組を探します。語の前に「-」を付けると、その語を含む番組を除きます（全角の空白や「－」でもかまいません）。'),
    labelled('チャンネル', sid),
    labelled('ジャンル', genre),
    labelled('時間帯', zone),
    h('fieldset', { class: 'field choices' }, h('legend', null, 'キーワードを探す範囲'), modes));
  // The channel lists are fetched when the fields are first used, not
  // while the page starts: the guide's requests come first then.
  let ready = null;
  const load = () => {
    if (!ready) ready = fillChannelSelect(sid, { groups: true, selected: everyChannel }).catch(() => {});
    return ready;
  };
  return {
    node: fields,
    load,
    read() {
      const checked = fields.querySelector(`input[name="${modeName}"]:checked`);
      return {
        keyword: normaliseKeyword(keyword.value), sid: Number(sid.value), genre: Number(genre.value),
        zonetime: Number(zone.value), mode: checked ? Number(checked.value) : 0,
      };
    },
    async write(values) {
      await load();
      keyword.value = values.keyword ?? '';
      if (values.sid !== undefined) {
        const key = String(values.sid);
        // A rule may name a channel that the lists no longer show.
        if (![...sid.options].some((option) => option.value === key)) {
          sid.appendChild(h('option', { value: key }, values.label || `サービス ${key}`));
        }
        sid.value = key;
      }
      if (values.genre !== undefined) genre.value = String(values.genre < 0 ? -1 : values.genre);
      if (values.zonetime !== undefined) zone.value = String(values.zonetime > 0 && values.zonetime <= 21 ? values.zonetime : 0);
      const mode = values.mode ? '1' : '0';
      for (const radio of fields.querySelectorAll(`input[name="${modeName}"]`)) radio.checked = radio.value === mode;
    },
    // The chosen channel or group in words, for a result line.
    channelLabel() {
      const option = sid.selectedOptions[0];
      return option ? option.textContent : '';
    },
    focus() {
      keyword.focus();
    },
  };
}
