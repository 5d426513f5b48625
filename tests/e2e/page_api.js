// What the browser tests ask of Zentrolink through the page itself: the
// requests go through the page's own module, so that they carry its digest
// login and one-time tickets.
'use strict';

const assert = require('node:assert/strict');

function change(p, apiPath, params) {
  return p.evaluate(([where, values]) => import('/js/api.js').then((api) => api.sendChange(where, values)),
    [apiPath, params]);
}

function list(p, apiPath, params = {}) {
  return p.evaluate(([where, values]) => import('/js/api.js').then((api) => api.apiList(where, values)),
    [apiPath, params]);
}

// `hour`:`minute` of the guide's day `days` from today, in seconds. The
// guide's day begins at 05:00, so before 05:00 today is still yesterday's.
function at(days, hour, minute) {
  const d = new Date();
  if (d.getHours() < 5) d.setDate(d.getDate() - 1);
  d.setDate(d.getDate() + days);
  d.setHours(hour, minute, 0, 0);
  return Math.floor(d.getTime() / 1000);
}

async function addTimeReservation(p, sid, begin, minutes, title) {
  const answer = await change(p, '/api/programRegist',
    { num: 0, eid: 0, sid, begin, length: minutes * 60, title, repeat: 0, selected: 1 });
  assert.equal(answer, '1', `time reservation ${title}`);
}

// A fresh load of the page at a view (a change of the hash alone would
// keep the page and not load it again when the hash is the same); done
// once the status light has had its first answer.
async function openView(p, base, hash) {
  await p.goto('about:blank');
  await p.goto(`${base}#${hash}`);
  await p.locator('#korvane-status.live, #korvane-status.absent').waitFor();
}

async function viewReady(p, view) {
  await p.locator(`#view-${view}[data-state="ready"]`).waitFor();
}

async function toastText(p) {
  await p.locator('#toast:not([hidden])').waitFor();
  return p.locator('#toast').textContent();
}

async function hideToast(p) {
  await p.evaluate(() => { document.querySelector('#toast').hidden = true; });
}

// Requests to a path made while `action` runs.
async function requestsDuring(p, fragment, action) {
  const seen = [];
  const listener = (request) => { if (request.url().includes(fragment)) seen.push(request.url()); };
  p.on('request', listener);
  try {
    await action();
  } finally {
    p.off('request', listener);
  }
  return seen;
}

module.exports = {
  change, list, at, addTimeReservation, openView, viewReady, toastText, hideToast, requestsDuring,
};
