'use strict';

const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const {once} = require('node:events');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const {text} = require('node:stream/consumers');

const pg = require('pg');

const {createApp} = require('../lib/app');
const {loadConfig} = require('../lib/config');
const {Database} = require('../lib/database');

const MIGRATIONS = path.join(__dirname, '../../../database/migrations');
const TOKEN = crypto.randomUUID();

function tempDir(t) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvantelisk-web-'));
  t.after(() => fs.rmSync(folder, {recursive: true}));
  return folder;
}

// Resolves to the port that `server` listens on until the test ends.
async function listen(t, server) {
  await once(server.listen(0, '127.0.0.1'), 'listening');
  t.after(() => server.close().closeAllConnections());
  return server.address().port;
}

async function connect(url) {
  const client = new pg.Client(String(url));
  await client.connect();
  return client;
}

async function migratedDatabase(t) {
  const cluster = process.env.QUORVANTELISK_TEST_DATABASE_URL;
  assert.ok(cluster, 'QUORVANTELISK_TEST_DATABASE_URL is not set; run the tests with scripts/test');
  const name = `web_${crypto.randomBytes(8).toString('hex')}`;
  const url = Object.assign(new URL(cluster), {pathname: `/${name}`}).href;

  const admin = await connect(cluster);
  await admin.query(`CREATE DATABASE ${name}`);
  const client = await connect(url);
  const db = new Database(url);
  t.after(async () => {
    await Promise.all([client.end(), db.close()]);
    await admin.query(`DROP DATABASE ${name}`);
    await admin.end();
  });
  for (const file of fs.readdirSync(MIGRATIONS).filter((file) => file.endsWith('.sql')).sort()) {
    await client.query(fs.readFileSync(path.join(MIGRATIONS, file), 'utf8'));
  }
  return {db, sql: async (statement, ...values) => (await client.query(statement, values)).rows};
}

// Records each request and gives `answer` to it: a status and a body, or a function of the request line
// that returns them or a promise of them.
async function fakeWorker(t) {
  const worker = {requests: [], answer: [200, {ok: true}]};
  worker.server = http.createServer(async (request, response) => {
    const token = request.headers['x-internal-token'];
    const line = `${request.method} ${request.url}`;
    worker.requests.push({line, token, body: await text(request)});
    const [status, body] = typeof worker.answer === 'function' ? await worker.answer(line) : worker.answer;
    response.writeHead(status).end(JSON.stringify(body));
  });
  worker.port = await listen(t, worker.server);
  return worker;
}

// The server over a database of its own and a fake worker. `get` sends no token, `post` the right
// one unless told otherwise; both resolve to {status, body}.
async function startSystem(t) {
  const root = tempDir(t);
  // Registered as a local repository, which must be a checkout.
  fs.mkdirSync(path.join(root, '.git'));
  const {db, sql} = await migratedDatabase(t);
  const worker = await fakeWorker(t);
  const config = loadConfig({
    QUORVANTELISK_ROOT: root,
    INTERNAL_API_TOKEN: TOKEN,
    INSTANCE_NAME: 'alpha',
    WORKER_PORT: String(worker.port),
  });
  const port = await listen(t, createApp(config, db));

  const get = async (route, options) => {
    const response = await fetch(`http://127.0.0.1:${port}${route}`, options);
    return {status: response.status, body: await response.json()};
  };
  const post = (route, body, token = TOKEN) => get(route, {
    method: 'POST',
    headers: token === null ? {} : {'X-Internal-Token': token},
    body: typeof body === 'string' ? body : JSON.stringify(body),
  });
  const create = async (route, body) => {
    const answer = await post(route, body);
    assert.equal(answer.status, 201, answer.body.error);
    return answer.body.id;
  };
  const addRepo = (name, more) =>
      create('/api/repos', {name, provider: 'local', gitea_url: root, ...more});
  const addTask = (more) => create('/api/tasks', {title: 'Look', task_type: 'research', ...more});
  const url = (route) => `http://127.0.0.1:${port}${route}`;
  return {root, port, sql, worker, get, post, addRepo, addTask, url};
}

module.exports = {TOKEN, listen, startSystem, tempDir};
