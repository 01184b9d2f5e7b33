'use strict';

const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const {test} = require('node:test');

const {loadConfig} = require('../lib/config');
const {TICKET_LABEL} = require('../lib/desktop');
const {TOKEN, startSystem, tempDir} = require('./fixture');

function ticket(token, seconds) {
  return `${seconds}.${crypto.createHmac('sha256', token).update(`${TICKET_LABEL} ${seconds}`).digest('hex')}`;
}

test('the ticket is the one the shell signs', () => {
  assert.equal(TICKET_LABEL.length, 31);
  // The same vector stands in the shell's own test.
  assert.equal(ticket('token', 1700000000),
               '1700000000.ddbfc0123fbaf3e29326e587639c852acfd49be2c1b05d4b8a9b2e6b712ec016');
});

test('the window signs in once by its ticket and lands on a page of this server', async (t) => {
  const {port} = await startSystem(t);
  const now = Math.floor(Date.now() / 1000);
  const signIn = async (query) => {
    const response = await fetch(`http://127.0.0.1:${port}/api/auth/desktop?${query}`, {redirect: 'manual'});
    return {status: response.status, location: response.headers.get('location'), cookie: response.headers.get('set-cookie')};
  };
  const good = ticket(TOKEN, now);
  const first = await signIn(`ticket=${good}&next=%2Ftasks`);
  assert.equal(first.status, 302);
  assert.equal(first.location, '/tasks');
  assert.match(first.cookie, /^quorvantelisk_session=[0-9a-f]{64}; HttpOnly; SameSite=Strict; Path=\/$/);
  assert.equal((await signIn(`ticket=${good}&next=%2F`)).status, 401, 'a ticket is taken once');
  assert.equal((await signIn(`ticket=${ticket(TOKEN, now - 1)}&next=%2F%2Fevil.example`)).location, '/');
  for (const bad of [ticket(TOKEN, now - 120), ticket('other', now + 2), 'x', '']) {
    assert.equal((await signIn(`ticket=${bad}`)).status, 401, bad);
  }
});

test('the root page says what runs, and what the queue holds to the signed-in window alone', async (t) => {
  const {port, root, sql, worker} = await startSystem(t);
  fs.mkdirSync(path.join(root, 'docs'));
  fs.writeFileSync(path.join(root, 'docs', 'http-api.md'), '# HTTP API\n');
  await sql("INSERT INTO tasks (task_key, title, status) VALUES ('k1', 'a', 'running')");
  const page = async (headers) => {
    const response = await fetch(`http://127.0.0.1:${port}/`, {headers});
    assert.equal(response.status, 200);
    assert.match(response.headers.get('content-type'), /^text\/html/);
    return response.text();
  };
  const anyone = await page({});
  assert.match(anyone, new RegExp(`Worker</dt><dd>runs at http://127.0.0.1:${worker.port}<`));
  assert.match(anyone, /Database<\/dt><dd>reachable</);
  assert.match(anyone, /Queue<\/dt><dd>shown once you are signed in through the desktop window</);
  assert.match(anyone, /The dashboard's pages are not part of this system/);
  assert.ok(anyone.includes(path.join(root, 'docs')), anyone);
  assert.equal(worker.requests.at(-1).line, 'GET /health');

  const now = Math.floor(Date.now() / 1000);
  // A second of its own, since each ticket is taken once in this process.
  const signIn = await fetch(`http://127.0.0.1:${port}/api/auth/desktop?ticket=${ticket(TOKEN, now - 30)}`,
                             {redirect: 'manual'});
  const cookie = signIn.headers.get('set-cookie').split(';')[0];
  assert.match(await page({cookie}), /Queue<\/dt><dd>1 task running</);
  assert.match(await page({'X-Internal-Token': TOKEN}), /Queue<\/dt><dd>1 task running</);
  assert.match(await page({cookie: 'quorvantelisk_session=forged'}), /Queue<\/dt><dd>shown once you are/);
});

test('the tray reads and sets the language and the queue', async (t) => {
  const {get, post, sql} = await startSystem(t);
  const send = (method, route, body) => get(route, {method, headers: {'X-Internal-Token': TOKEN}, body: JSON.stringify(body)});
  assert.deepEqual((await get('/api/settings', {headers: {'X-Internal-Token': TOKEN}})).body, {ui_language: ''});
  assert.equal((await get('/api/settings')).status, 401);
  assert.equal((await send('PUT', '/api/settings', {key: 'ui_language', value: 'de'})).status, 200);
  assert.equal((await send('PUT', '/api/settings', {key: 'mode', value: 'x'})).status, 400);
  assert.deepEqual((await get('/api/settings', {headers: {'X-Internal-Token': TOKEN}})).body, {ui_language: 'de'});

  await sql("INSERT INTO tasks (task_key, title, status) VALUES ('k1', 'a', 'running'), ('k2', 'b', 'queued')");
  assert.deepEqual((await get('/api/queue', {headers: {'X-Internal-Token': TOKEN}})).body, {active: 1, paused: false});
  assert.equal((await post('/api/queue/pause', {action: 'pause'})).status, 200);
  assert.deepEqual((await get('/api/queue', {headers: {'X-Internal-Token': TOKEN}})).body, {active: 1, paused: true});
  assert.equal((await post('/api/queue/pause', {action: 'stop'})).status, 400);
  // The flag is the row that the worker's claims read.
  assert.deepEqual(await sql("SELECT value FROM worker_state WHERE key = 'paused'"), [{value: true}]);
  assert.equal((await post('/api/queue/pause', {action: 'resume'})).status, 200);
  assert.equal((await get('/api/queue', {headers: {'X-Internal-Token': TOKEN}})).body.paused, false);
  assert.deepEqual(await sql("SELECT value FROM worker_state WHERE key = 'paused'"), [{value: false}]);
  // Read as the worker reads it.
  for (const [stored, paused] of [['1', true], ['0', false], ['" True "', true], ['"no"', false], ['null', false], ['{}', false]]) {
    await sql("UPDATE worker_state SET value = $1::jsonb WHERE key = 'paused'", stored);
    assert.equal((await get('/api/queue', {headers: {'X-Internal-Token': TOKEN}})).body.paused, paused, stored);
  }
});

test('under the shell the token may come from the secrets store', (t) => {
  const root = tempDir(t);
  const bin = path.join(root, 'bin');
  fs.mkdirSync(bin);
  fs.writeFileSync(path.join(bin, 'quorvantelisk-admin'), '#!/bin/sh\n[ "$*" = "vault get global/INTERNAL_API_TOKEN --reveal" ] && echo from-store\n', {mode: 0o755});
  const env = {QUORVANTELISK_ROOT: root, QUORVANTELISK_DESKTOP: '1', QUORVANTELISK_WORKER_BIN: path.join(bin, 'quorvantelisk-worker')};
  assert.equal(loadConfig(env).token, 'from-store');
  assert.equal(loadConfig({...env, INTERNAL_API_TOKEN: 'own'}).token, 'own');
  assert.throws(() => loadConfig({...env, QUORVANTELISK_DESKTOP: ''}), /INTERNAL_API_TOKEN/);
});
