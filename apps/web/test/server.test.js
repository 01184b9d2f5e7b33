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
