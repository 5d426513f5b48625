// The page: four views chosen by the address (#guide, #search,
// #reservations, #rules), Korvane's status always on top.
import { $, $$ } from './dom.js';
import { startLiveWatch, checkLive } from './ui.js';
import { initDetail } from './detail.js';
import { initGuide, guideFromHash, showGuide } from './guide.js';
import { initSearch, showSearch } from './search.js';
import { initReservations, showReservations } from './reservations.js';
import { initRules, showRules } from './rules.js';

const views = {
  guide: { show: (parts) => { guideFromHash(parts); showGuide(); } },
  search: { show: showSearch },
  reservations: { show: showReservations },
  rules: { show: showRules },
};

let currentView = null;

function route() {
  const [name, ...parts] = location.hash.replace(/^#/, '').split('/');
  const view = views[name] ? name : 'guide';
  for (const section of $$('main > section')) section.hidden = section.id !== `view-${view}`;
  for (const link of $$('.views a')) {
    if (link.dataset.view === view) link.setAttribute('aria-current', 'page');
    else link.removeAttribute('aria-current');
  }
  document.title = `${$(`.views a[data-view="${view}"]`).textContent} - Zentrolink`;
  const changed = view !== currentView;
  currentView = view;
  views[view].show(parts);
  // Moving to another view puts the keyboard at its heading.
  if (changed && document.activeElement && document.activeElement.closest('.views')) {
    $(`#view-${view} h2`).focus();
  }
}

initDetail();
initGuide($('#view-guide'));
initSearch($('#view-search'));
initReservations($('#view-reservations'));
initRules($('#view-rules'));
$('#korvane-recheck').addEventListener('click', checkLive);
window.addEventListener('hashchange', route);
startLiveWatch();
route();
