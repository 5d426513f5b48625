// Registers the service worker (sw.js) that makes the front end installable
// as an app. Only over HTTPS: a browser installs an app only from a secure
// context, and over plain HTTP the pages stay exactly as they were.
'use strict';

if (window.isSecureContext && window.location.protocol === 'https:' && 'serviceWorker' in navigator) {
  navigator.serviceWorker.register('sw.js').catch(() => {
    // Without the worker the front end works as before; only the app is missing.
  });
}
