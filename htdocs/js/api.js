// Requests to Zentrolink's /api/. Every request is a GET with its parameters
// in the query: the server checks digest answers as GET whatever the method.
// Answers start with a byte-order mark; lists are JSON arrays of rows.

function apiError(kind, message) {
  const error = new Error(message);
  error.kind = kind;
  return error;
}

function buildUrl(path, params) {
  const query = new URLSearchParams();
  for (const [key, value] of Object.entries(params || {})) {
    if (value === undefined || value === null) continue;
    query.append(key, String(value));
  }
  const text = query.toString();
  return text ? `${path}?${text}` : path;
}

// The server checks a digest answer over at most about 250 bytes of the
// request target; a longer one (a long title or keyword, percent-encoded)
// cannot pass however right the password is.
const longestAuthenticTarget = 250;

// Requests the page's first script made before the modules arrived (the
// guide's channel list and day), by address; each is taken over once, and
// only by the guide's first load: one left over could be answered from
// before a change made since. A request of the kinds that script makes
// waits until it has made them all, or the page would ask twice.
const earlyKinds = new Set(['/api/channelList2', '/api/eventList']);

async function earlyAnswer(path, url) {
  const early = window.zlEarly;
  if (!early || !earlyKinds.has(path)) return null;
  await early.asked;
  const answer = early.answers.get(url);
  early.answers.delete(url);
  return answer || null;
}

// Called once the guide's first load has asked for its day.
export function endEarlyAnswers() {
  window.zlEarly = null;
}

// Requests made ahead of need (the guide's neighbouring days, the probe of
// past days) go two at a time, and none starts while a request the user
// waits for runs: a browser opens only six connections to a server, and a
// search behind fifteen of them waited for all of them on a slow link.
const backgroundLimit = 2;
let foreground = 0;
let background = 0;
let hurry = false;
const queued = [];

// Waiting for the background requests in flight to end (a change).
let drained = [];

function pumpBackground() {
  while ((foreground === 0 || hurry) && background < (hurry ? 6 : backgroundLimit) && queued.length) {
    background += 1;
    queued.shift()();
  }
  if (queued.length === 0) hurry = false;
  if (background === 0 && drained.length) {
    for (const resolve of drained) resolve();
    drained = [];
  }
}

function backgroundDrained() {
  return background === 0 ? Promise.resolve() : new Promise((resolve) => drained.push(resolve));
}

// The user now waits for what was asked ahead (a day switched to before
// its prefetch came): the queue runs at full width until it is empty.
export function hurryBackground() {
  if (queued.length === 0) return;
  hurry = true;
  pumpBackground();
}

// The answer text without its byte-order mark. `background`: asked ahead
// of need, waits its turn.
async function apiText(path, params, { background: ahead = false } = {}) {
  if (ahead) await new Promise((resolve) => { queued.push(resolve); pumpBackground(); });
  else foreground += 1;
  try {
    return await answerText(path, params);
  } finally {
    if (ahead) background -= 1;
    else foreground -= 1;
    pumpBackground();
  }
}

async function answerText(path, params) {
  const url = buildUrl(path, params);
  let response;
  try {
    response = await ((await earlyAnswer(path, url)) || fetch(url, { cache: 'no-store', credentials: 'same-origin' }));
  } catch (cause) {
    throw apiError('network', `Zentrolink に接続できません（${path}）。ネットワークとサーバーを確認してください。`);
  }
  if (response.status === 401 && url.length > longestAuthenticTarget) {
    throw apiError('auth', '認証が通りませんでした（401）。送る内容が長すぎます。番組名やキーワードを短くしてください。');
  }
  if (response.status === 401) {
    throw apiError('auth', '認証が必要です（401）。ユーザー名とパスワードを確かめて、ページを読み込み直してください。');
  }
  if (!response.ok) {
    throw apiError('http', `${path} がエラー ${response.status} を返しました。`);
  }
  let text;
  try {
    text = await response.text();
  } catch (cause) {
    throw apiError('network', `${path} の応答が途中で切れました。`);
  }
  return text.charCodeAt(0) === 0xfeff ? text.slice(1) : text;
}

// Parsed JSON; `empty` when the answer has no body (an event that is gone).
export async function apiJson(path, params, empty = null, options = {}) {
  const text = await apiText(path, params, options);
  if (text.trim() === '') return empty;
  try {
    return JSON.parse(text);
  } catch (cause) {
    throw apiError('format', `${path} の応答を読み取れませんでした。`);
  }
}

export async function apiList(path, params, options = {}) {
  const value = await apiJson(path, params, [], options);
  if (!Array.isArray(value)) throw apiError('format', `${path} の応答が一覧ではありません。`);
  return value;
}

// Korvane's presence: true, false.
export async function liveCheck() {
  const text = (await apiText('/api/liveCheck')).trim();
  if (text !== '1' && text !== '0') throw apiError('format', '/api/liveCheck の応答を読み取れませんでした。');
  return text === '1';
}

// Whether the folder of the setting KORVANEPATH holds Korvane's guide:
// false only when the server says so (a server without the request answers
// 404, which counts as not known).
export async function korvaneFolder() {
  const text = (await apiText('/api/korvaneFolder')).trim();
  return text !== '0';
}

// Changes run one after another: the server keeps a single ticket, and a
// second ticket fetched in between would void the first one.
let changeChain = Promise.resolve();

// Fetches a fresh ticket, then sends the change with it. Resolves to the
// server's answer, "1" (done) or "0" (refused or failed).
export function sendChange(path, params) {
  const run = async () => {
    // A change waits for the reads made ahead of need to end, and none
    // starts until it is done: Korvane's database refuses a write while a
    // read is on it, and the change would be answered "0".
    foreground += 1;
    try {
      await backgroundDrained();
      return await sendNow(path, params);
    } finally {
      foreground -= 1;
      pumpBackground();
    }
  };
  const result = changeChain.then(run, run);
  changeChain = result.catch(() => {});
  return result;
}

// Fetches a fresh ticket, then sends the change with it.
async function sendNow(path, params) {
  const ticket = await apiJson('/api/onetimeTicket');
  if (typeof ticket !== 'string' || !/^[0-9A-F]{64}$/.test(ticket)) {
    throw apiError('format', '/api/onetimeTicket の応答を読み取れませんでした。');
  }
  const answer = (await apiText(path, { ...params, ticket })).trim();
  if (answer !== '1' && answer !== '0') throw apiError('format', `${path} の応答を読み取れませんでした。`);
  return answer;
}
