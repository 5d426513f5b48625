// The front end over HTTPS in headless Chromium: the pages work, the web
// manifest parses, the service worker registers, Chromium reports no
// installability errors, the worker keeps no /api/ answer, and a page load
// without the server shows the offline page. The server is the real one
// with its HTTPS port and a certificate from a test authority made by the
// openssl command; Chromium trusts that certificate by its key's hash
// (a launch option), so the page is a secure context as on a phone.
'use strict';

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { chromium } = require('playwright-core');
const { flags, executablePath } = require('./browser.js');
const { startStack, repo, freePort, waitForPort, stopChild, spawnProgram, hostPath, target } = require('./harness.js');

const artifacts = path.join(repo, 'build', 'artifacts');
// The Windows build's screenshots beside the Linux build's.
const suffix = target === 'linux' ? '' : `-${target}`;

// A test authority and a certificate for localhost signed by it; the
// certificate's key is its owner's only, as the server demands.
function makeCertificate(folder) {
  const run = (...args) => execFileSync('openssl', args, { cwd: folder, stdio: 'pipe' });
  run('req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-keyout', 'ca.key',
    '-out', 'ca.pem', '-days', '3', '-subj', '/CN=Zentrolink browser test CA');
  run('req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-keyout', 'key.pem', '-out',
    'req.csr', '-subj', '/CN=localhost');
  fs.writeFileSync(path.join(folder, 'san.ext'), 'subjectAltName=DNS:localhost\n');
  run('x509', '-req', '-in', 'req.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-out', 'cert.pem',
    '-days', '2', '-extfile', 'san.ext');
  fs.chmodSync(path.join(folder, 'key.pem'), 0o600);
  const certificate = new crypto.X509Certificate(fs.readFileSync(path.join(folder, 'cert.pem')));
  const spki = certificate.publicKey.export({ type: 'spki', format: 'der' });
  return {
    cert: path.join(folder, 'cert.pem'), key: path.join(folder, 'key.pem'),
    spkiHash: crypto.createHash('sha256').update(spki).digest('base64'),
  };
}

let stack;
let server;
let httpsPort;
let context;
let page;
let cdp;
const pageErrors = [];

// The harness's stack, its server started again with the HTTPS port.
async function startHttpsServer() {
  const tls = makeCertificate(stack.work);
  httpsPort = await freePort();
  fs.appendFileSync(path.join(stack.work, 'Zentrolink.ini'),
    [`HTTPSPORT=${httpsPort}`, `TLSCERT=${hostPath(tls.cert)}`, `TLSKEY=${hostPath(tls.key)}`].join('\n') + '\n');
  await stopChild(stack.server);
  const out = fs.openSync(path.join(stack.work, 'server-https.log'), 'w');
  const env = { ...process.env, XDG_RUNTIME_DIR: path.join(stack.work, 'run') };
  server = spawnProgram('zentrolink', [], { cwd: stack.work, env, stdio: ['ignore', out, out] });
  fs.closeSync(out);
  stack.server = server;  // stopped with the stack
  await waitForPort(stack.port, server);
  await waitForPort(httpsPort, server);
  return tls;
}

describe('the front end over HTTPS', () => {
  before(async () => {
    stack = await startStack();
    const tls = await startHttpsServer();
    // A profile of its own on disk: Chromium installs no app from an
    // off-the-record context, which is what a plain new context is.
    context = await chromium.launchPersistentContext(path.join(stack.work, 'profile'), {
      executablePath, headless: true, args: [...flags, `--ignore-certificate-errors-spki-list=${tls.spkiHash}`],
      locale: 'ja-JP', httpCredentials: stack.credentials,
    });
    page = context.pages()[0] || await context.newPage();
    page.on('pageerror', (error) => pageErrors.push(error.message));
    cdp = await context.newCDPSession(page);
  });

  after(async () => {
    if (context) await context.close();
    if (stack) await stack.stop();
  });

  it('serves the pages in a secure context', async () => {
    await page.goto(`https://localhost:${httpsPort}/#guide`);
    assert.equal(await page.evaluate(() => window.isSecureContext), true);
    await page.locator('#korvane-status.live').waitFor();
    await page.locator('#view-guide[data-state="ready"]').waitFor();
    assert.ok(await page.locator('.ev').count() > 0, 'the guide shows programmes');
    fs.mkdirSync(artifacts, { recursive: true });
    await page.screenshot({ path: path.join(artifacts, `e2e-https${suffix}.png`) });
    assert.deepEqual(pageErrors, []);
  });

  it('has a manifest that parses, with the app\'s names and icons', async () => {
    const { url, errors, data } = await cdp.send('Page.getAppManifest');
    assert.equal(url, `https://localhost:${httpsPort}/manifest.webmanifest`);
    assert.deepEqual(errors, []);
    const manifest = JSON.parse(data);
    assert.equal(manifest.display, 'standalone');
    assert.equal(manifest.short_name, 'Zentrolink');
    assert.match(manifest.description, /[ぁ-んァ-ン一-龥]/);
    assert.deepEqual(manifest.icons.map((icon) => icon.sizes), ['192x192', '512x512']);
    for (const icon of manifest.icons) {
      const size = Number(icon.sizes.split('x')[0]);
      const drawn = await page.evaluate(async (src) => {
        const image = new Image();
        image.src = src;
        await image.decode();
        return [image.naturalWidth, image.naturalHeight];
      }, icon.src);
      assert.deepEqual(drawn, [size, size], icon.src);
    }
  });

  it('registers the service worker, and Chromium finds the app installable', async () => {
    const script = await page.evaluate(async () => (await navigator.serviceWorker.ready).active.scriptURL);
    assert.equal(script, `https://localhost:${httpsPort}/sw.js`);
    // Once the worker controls the page (a load after it activated).
    await page.reload();
    await page.locator('#view-guide[data-state="ready"]').waitFor();
    assert.equal(await page.evaluate(() => Boolean(navigator.serviceWorker.controller)), true);
    const { installabilityErrors } = await cdp.send('Page.getInstallabilityErrors');
    assert.deepEqual(installabilityErrors, []);
  });

  it('keeps the front end\'s own files only, never an /api/ answer', async () => {
    await page.evaluate(async () => {
      const response = await fetch('/api/onetimeTicket', { cache: 'no-store' });
      await response.text();
    });
    const kept = await page.evaluate(async () => {
      const names = [];
      for (const name of await caches.keys()) {
        for (const request of await (await caches.open(name)).keys()) names.push(new URL(request.url).pathname);
      }
      return names;
    });
    assert.ok(kept.includes('/offline.html'), kept.join(' '));
    assert.ok(kept.every((name) => !name.startsWith('/api/') && !name.startsWith('/bdv/')), kept.join(' '));
  });

  it('registers nothing over plain HTTP', async () => {
    const plain = await context.newPage();
    await plain.goto(`${stack.base}#guide`);
    await plain.locator('#view-guide[data-state="ready"]').waitFor();
    assert.equal(await plain.evaluate(async () => (await navigator.serviceWorker.getRegistrations()).length), 0);
    await plain.close();
  });

  it('shows the offline page when the server cannot be reached', async () => {
    await stopChild(server);
    await page.goto(`https://localhost:${httpsPort}/`);
    await page.locator('#offline h1', { hasText: 'Zentrolink に接続できません' }).waitFor();
    await page.screenshot({ path: path.join(artifacts, `e2e-https-offline${suffix}.png`) });
  });
});
