'use strict';

const assert = require('node:assert/strict');
const {test} = require('node:test');

const {TOKEN, startSystem} = require('./fixture');

test("the version shows the worker's build, and answers without a worker", async (t) => {
  const {get, worker} = await startSystem(t);
  worker.answer = [200, {ci_tag: 'v1.2.0', git_sha: 'abc123', os: 'linux'}];
  assert.deepEqual((await get('/api/version')).body.worker, {ci_tag: 'v1.2.0', git_sha: 'abc123'});

  worker.server.close();
  const unknown = {ci_tag: '', git_sha: ''};
  assert.deepEqual(
      await get('/api/version'), {status: 200, body: {skewed: false, worker: unknown, web: unknown}});
});

test('the identity reports the holding record once there is one', async (t) => {
  const {get, sql} = await startSystem(t);
  const {body} = await get('/api/crew/identity');
  assert.deepEqual(body, {instance_id: body.instance_id, instance_label: 'alpha'});

  await sql(`INSERT INTO worker_state VALUES
             ('telegram_poll', '{"bot": "0123", "polling": true}', '2026-01-02 03:04:05+01')`);
  assert.deepEqual((await get('/api/crew/identity')).body, {
    ...body,
    telegram: {bot: '0123', polling: true, heartbeat_at: '2026-01-02T02:04:05.000Z'},
  });
});

test('an envelope reaches the worker unchanged and gains no token', async (t) => {
  const {post, worker} = await startSystem(t);
  const envelope = '{ "line": "/status é", "ts": 9007199254740993 }';
  worker.answer = [200, {reply: 'idle'}];
  assert.deepEqual(await post('/api/crew/telegram', envelope, null), {status: 200, body: {reply: 'idle'}});
  assert.equal((await post('/api/crew/telegram', 'x'.repeat(65537), null)).status, 413);
  assert.deepEqual(
      worker.requests, [{line: 'POST /internal/telegram/command', token: undefined, body: envelope}]);

  const refusal = {error: 'relay: bad signature'};
  worker.answer = [401, refusal];
  assert.deepEqual(await post('/api/crew/telegram', envelope, null), {status: 401, body: refusal});
});

test("a sign-in's redirect becomes the worker's callback", async (t) => {
  const {get, worker} = await startSystem(t);
  worker.answer = [400, {detail: 'unknown or expired sign-in'}];
  assert.deepEqual(
      await get('/api/mcp-servers/oauth/callback?state=s%2B1&code=a?b&other=x'),
      {status: 400, body: {error: 'unknown or expired sign-in'}});
  assert.deepEqual(worker.requests, [{
    line: 'POST /internal/mcp-servers/oauth/callback',
    token: TOKEN,
    body: '{"state":"s+1","code":"a?b","error":"","error_description":""}',
  }]);
});
