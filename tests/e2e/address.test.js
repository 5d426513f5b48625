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

test('a search address made by searchHash reads back as the same search', async () => {
  const { searchHash, searchFromAddress } = await loadAddress();
  const all = 131071;
  const cases = [
    { keyword: 'ニュース -天気', sid: 65535, genre: 3, zonetime: 2, mode: 1 },
    { keyword: 'a/b%c#d', sid: 1040, genre: -1, zonetime: 0, mode: 0 },
    { keyword: '', sid: 0, genre: 15, zonetime: 4, mode: 1 },
  ];
  for (const search of cases) {
    const parts = searchHash(search).replace(/^#/, '').split('/');
    assert.strictEqual(parts[0], 'search');
    assert.deepStrictEqual(searchFromAddress(parts.slice(1), all), search);
  }
  // A keyword alone, or settings that are not numbers, take the defaults.
  assert.deepStrictEqual(searchFromAddress(['x'], all), { keyword: 'x', sid: all, genre: -1, zonetime: 0, mode: 0 });
  assert.deepStrictEqual(searchFromAddress(['x', 'y', '2'], all), { keyword: 'x', sid: all, genre: 2, zonetime: 0, mode: 0 });
  assert.strictEqual(searchFromAddress([], all), null);
});
