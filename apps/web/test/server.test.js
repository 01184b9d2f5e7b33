'use strict';

const assert = require('node:assert/strict');
const {spawn, spawnSync} = require('node:child_process');
const {once} = require('node:events');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const {test} = require('node:test');

const {loadConfig} = require('../lib/config');
const {TOKEN, listen, tempDir} = require('./fixture');

const SERVER = path.join(__dirname, '../server.js');

test('settings come from the environment, then from the .env file', (t) => {
  const root = tempDir(t);
  fs.writeFileSync(path.join(root, '.env'), [
    '# WEB_PORT=1', 'export WEB_PORT=2', 'INTERNAL_API_TOKEN=old', '  INTERNAL_API_TOKEN= "a # b" ',
    'WORKER_PORT=8001', 'LISTEN_HOST=[::]', "PGPASSWORD='p@ss/w'", 'PGHOST=::1', 'PGSSLMODE=require',
  ].join('\r\n'));

  const config = loadConfig({QUORVANTELISK_ROOT: root, WORKER_PORT: '8002', INTERNAL_API_TOKEN: ''});
  assert.deepEqual(config, {
    ...config,
    token: 'a # b',
    webPort: 3200,
    workerHost: '127.0.0.1',
    workerPort: 8002,
    databaseUrl: 'postgresql://quorvantelisk:p%40ss%2Fw@[::1]:5432/quorvantelisk?sslmode=require',
  });
});

test('what the vault moved out of the .env file comes from the secrets store', (t) => {
  const root = tempDir(t);
  const bin = path.join(root, 'bin');
  fs.mkdirSync(bin);
  // It answers only in the state folder, as the admin tool does.
  fs.writeFileSync(path.join(bin, 'quorvantelisk-admin'), `#!/bin/sh
[ "$QUORVANTELISK_ROOT" = "${root}" ] || exit 1
case "$*" in
  "vault get global/INTERNAL_API_TOKEN --reveal") echo stored-token ;;
  "vault get global/DATABASE_URL --reveal") echo postgresql://owner@db.invalid/qv ;;
  *) echo "no such secret" >&2; exit 1 ;;
esac
`, {mode: 0o755});
  fs.writeFileSync(path.join(root, '.env'), 'DATABASE_URL=\nINTERNAL_API_TOKEN=\nWORKER_PORT=8001\n');
  const env = {QUORVANTELISK_ROOT: root, QUORVANTELISK_WORKER_BIN: path.join(bin, 'quorvantelisk-worker')};
  const config = loadConfig(env);
  assert.deepEqual([config.token, config.databaseUrl], ['stored-token', 'postgresql://owner@db.invalid/qv']);
  // The environment still comes first.
  assert.equal(loadConfig({...env, INTERNAL_API_TOKEN: 'own'}).token, 'own');

  // A value that cannot be read is named, not replaced by none.
  fs.writeFileSync(path.join(root, '.env'), 'INTERNAL_API_TOKEN=t\nPGPASSWORD=\n');
  assert.throws(() => loadConfig(env), /PGPASSWORD is empty in .*, and the secrets store does not give it/);
  fs.writeFileSync(path.join(root, '.env'), 'INTERNAL_API_TOKEN=\n');
  assert.throws(() => loadConfig({...env, QUORVANTELISK_WORKER_BIN: ''}), /INTERNAL_API_TOKEN is empty in /);
});

test('the server says why it will not start', async (t) => {
  const taken = await listen(t, http.createServer());
  for (const [env, reason] of [
    [{}, /INTERNAL_API_TOKEN/],
    [{INTERNAL_API_TOKEN: TOKEN, WEB_PORT: 'web'}, /not a port number/],
    [{INTERNAL_API_TOKEN: TOKEN, WEB_PORT: taken}, /is in use/],
  ]) {
    const run = spawnSync(process.execPath, [SERVER], {cwd: tempDir(t), env, timeout: 60_000});
    assert.match(String(run.stderr), reason);
    assert.equal(run.status, 1);
  }
});

test('the server runs without a database and stops on SIGTERM', async (t) => {
  const closedPort = async () => {
    const placeholder = http.createServer();
    const free = await listen(t, placeholder);
    await once(placeholder.close(), 'close');
    return free;
  };
  const port = await closedPort();
  const workerPort = await closedPort();
  const env = {INTERNAL_API_TOKEN: TOKEN, WEB_PORT: port, WORKER_PORT: workerPort};
  const child = spawn(process.execPath, [SERVER], {cwd: tempDir(t), env});
  t.after(() => child.kill('SIGKILL'));
  await once(child.stdout, 'data');

  const response = await fetch(`http://127.0.0.1:${port}/api/crew/identity`);
  assert.deepEqual([response.status, await response.json()], [503, {error: 'no database is configured'}]);
  // Its root page says so, and that the worker is not there either.
  const page = await (await fetch(`http://127.0.0.1:${port}/`)).text();
  assert.match(page, /Database<\/dt><dd>no database is configured</);
  assert.match(page, new RegExp(`Worker</dt><dd>does not answer at http://127.0.0.1:${workerPort} \\(the worker`));
  child.kill('SIGTERM');
  assert.deepEqual(await once(child, 'exit'), [0, null]);
});
