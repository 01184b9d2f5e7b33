'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const {test} = require('node:test');

const {ROUTES} = require('../lib/app');

const DOCUMENT = path.join(__dirname, '../../../docs/http-api.md');

// "/^\/api\/tasks\/(?<id>[^/]+)\/enqueue$/" is "/api/tasks/{id}/enqueue".
function pattern(route) {
  const text = route.path.source.replace(/^\^|\$$/g, '').replace(/\\\//g, '/').replace(/\(\?<(\w+)>\[\^\/\]\+\)/g, '{$1}');
  return `${route.method} ${text}`;
}

test('the document lists every route of the stand-in, and no other', () => {
  const section = fs.readFileSync(DOCUMENT, 'utf8').split('\n## The stand-in')[1].split('\n## ')[0];
  const documented = [...section.matchAll(/^\| `([A-Z]+ \/\S*)` \|/gm)].map((row) => row[1]).sort();
  assert.deepEqual(documented, ROUTES.map(pattern).sort());
});
