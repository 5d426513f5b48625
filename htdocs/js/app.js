// The page: five views chosen by the address (#today, #guide, #search,
// #reservations, #rules), Korvane's status always on top. Without an
// address a phone opens 今日, a wider screen the guide.
import { endEarlyAnswers } from './api.js';
import { $, $$ } from './dom.js';
import { startLiveWatch, checkLive } from './ui.js';
import { initDetail } from './detail.js';
import { initGuide, guideFromHash, showGuide } from './guide.js';
import { initSearch, showSearch } from './search.js';
import { initReservations, showReservations } from './reservations.js';
import { initRules, showRules } from './rules.js';
import { initToday, showToday } from './today.js';
import { loadSchedule } from './schedule.js';

const views = {
  today: { show: showToday },
  guide: { show: (parts) => { guideFromHash(parts); showGuide(); } },
  search: { show: showSearch },
  reservations: { show: showReservations },
  rules: { show: showRules },
};

let currentView = null;

function route() {
  const [name, ...parts] = location.hash.replace(/^#/, '').split('/');
  const fallback = window.matchMedia('(max-width: 760px)').matches ? 'today' : 'guide';
  const view = views[name] ? name : fallback;
  for (const section of $$('main > section')) section.hidden = section.id !== `view-${view}`;
  for (const link of $$('.views a')) {
    if (link.dataset.view === view) link.setAttribute('aria-current', 'page');
    else link.removeAttribute('aria-current');
  }
  // The tab's own name, without its count of conflicts.
  document.title = `${$(`.views a[data-view="${view}"]`).firstChild.textContent.trim()} - Zentrolink`;
  const changed = view !== currentView;
  currentView = view;
  views[view].show(parts);
  // Moving to another view puts the keyboard at its heading.
  if (changed && document.activeElement && document.activeElement.closest('.views')) {
    $(`#view-${view} h2`).focus();
  }
}

// The count of conflicts on the 予約一覧 tab is kept in every view; the
// views that list reservations refresh it themselves.
const listsReservations = new Set(['today', 'guide', 'reservations']);
function refreshConflictCount() {
  if (!listsReservations.has(currentView)) loadSchedule().catch(() => {});
}

// The banner about Korvane folds to one line, the phone's screen is small.
function initBanner() {
  const fold = $('#korvane-fold');
  fold.addEventListener('click', () => {
    const folded = fold.getAttribute('aria-expanded') === 'true';
    fold.setAttribute('aria-expanded', String(!folded));
    fold.textContent = folded ? '詳しく' : 'たたむ';
    $('#korvane-absent').classList.toggle('folded', folded);
  });
  if (window.matchMedia('(max-width: 760px)').matches) fold.click();
}

initDetail();
initToday($('#view-today'));
initGuide($('#view-guide'));
initSearch($('#view-search'));
initReservations($('#view-reservations'));
initRules($('#view-rules'));
$('#korvane-recheck').addEventListener('click', checkLive);
initBanner();
// Opening a view is a moment the user will act in: Korvane's state is
// asked for then too, not only on the regular check.
window.addEventListener('hashchange', () => {
  route();
  checkLive();
});
document.addEventListener('zl:reconnected', route);
document.addEventListener('zl:changed', (event) => {
  if (event.detail.what === 'program') refreshConflictCount();
});
// The view's own requests first, Korvane's state right after.
route();
// The page's first script asks for the guide's day only when the guide is
// what opens; the guide's first load takes its answers.
if (currentView !== 'guide') endEarlyAnswers();
startLiveWatch();
refreshConflictCount();
