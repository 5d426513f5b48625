// The front end's reading of its own address, in Node without a browser:
// htdocs/js/address.js has no imports and loads as a module from its text.
// Run: node --test tests/e2e/address.test.js
'use strict';

const { test } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');

async function loadAddress() {
  const file = path.resolve(__dirname, '..', '..', 'htdocs', 'js', 'address.js');
  const source = fs.readFileSync(file, 'utf8');
  return import(`data:text/javascript;base64,${Buffer.from(source).toString('base64')}`);
}

test('an address part reads its escapes and keeps the malformed ones as typed', async () => {
  const { addressPart } = await loadAddress();
  const cases = [
    ['%E3%83%8B%E3%83%A5%E3%83%BC%E3%82%B9', 'ニュース'],
    ['news', 'news'],
    ['', ''],
    ['a%20b%2Fc', 'a b/c'],
    // A byte that starts a character whose rest is missing: no throw.
    ['%E0', '%E0'],
    ['%E3%83', '%E3%83'],
    ['%FF%FE', '%FF%FE'],
    // A broken run leaves the good runs around it read.
    ['%E3%83%8B-%E0-%E3%83%8B', 'ニ-%E0-ニ'],
    // A percent sign without two hex digits after it is text.
    ['100%', '100%'],
    ['%zz%4', '%zz%4'],
    ['%25E0', '%E0'],
  ];
  for (const [part, text] of cases) assert.strictEqual(addressPart(part), text, part);
});
