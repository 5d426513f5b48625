// The service worker that lets the front end be installed as an app. It
// keeps only the front end's own files, for the offline page and a quicker
// start: everything under /api/, /bdv/ and /iptv/ (the guide, the
// reservations, the tickets, every change, and the players' addresses that
// carry the key) goes to Zentrolink untouched and is never kept, so nothing
// stale or secret lies in the cache. Pages come from the network
// first, so an updated front end is seen at once; when Zentrolink cannot be
// reached, a page load gets the offline page instead of the browser's error.
'use strict';

const CACHE = 'zentrolink-app-1';
const OFFLINE_PAGE = 'offline.html';
// Needed to show the offline page and the app's icon without the server.
const KEPT_AT_INSTALL = [OFFLINE_PAGE, 'icon.png', 'app-icon-192.png', 'app-icon-512.png', 'manifest.webmanifest'];

const scope = new URL(self.registration.scope);

function isOwnFile(url) {
  if (url.origin !== scope.origin || !url.pathname.startsWith(scope.pathname)) return false;
  if (url.search) return false;
  return !/^\/(api|bdv|iptv)\//.test(url.pathname);
}

self.addEventListener('install', (event) => {
  event.waitUntil((async () => {
    const cache = await caches.open(CACHE);
    // One file that cannot be had (a login not yet given) does not keep the
    // worker from installing; it is fetched again when next asked for.
    await Promise.allSettled(KEPT_AT_INSTALL.map((name) => cache.add(new Request(name, { cache: 'reload' }))));
    await self.skipWaiting();
  })());
});

self.addEventListener('activate', (event) => {
  event.waitUntil((async () => {
    for (const name of await caches.keys()) {
      if (name !== CACHE) await caches.delete(name);
    }
    await self.clients.claim();
  })());
});

async function fromNetworkFirst(request) {
  const cache = await caches.open(CACHE);
  try {
    const response = await fetch(request);
    if (response.ok && response.type === 'basic') await cache.put(request, response.clone());
    return response;
  } catch (error) {
    // Zentrolink cannot be reached: a kept copy, or for a page the offline page.
    if (request.mode === 'navigate') {
      const offline = await cache.match(OFFLINE_PAGE);
      if (offline) return offline;
    } else {
      const kept = await cache.match(request);
      if (kept) return kept;
    }
    throw error;
  }
}

self.addEventListener('fetch', (event) => {
  const { request } = event;
  if (request.method !== 'GET') return;
  const url = new URL(request.url);
  // A page load is always answered, with the offline page when need be.
  if (request.mode === 'navigate' && url.origin === scope.origin && !/^\/(api|bdv)\//.test(url.pathname)) {
    event.respondWith(fromNetworkFirst(request));
    return;
  }
  if (isOwnFile(url)) event.respondWith(fromNetworkFirst(request));
});
