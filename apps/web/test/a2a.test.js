'use strict';

const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const {test} = require('node:test');

const {startSystem} = require('./fixture');

const sha256 = (text) => crypto.createHash('sha256').update(text).digest('hex');

async function withPeer(t, {repos, enabled = true} = {}) {
  const system = await startSystem(t);
  const repo = await system.addRepo('app');
  fs.mkdirSync(path.join(system.root, 'other', '.git'), {recursive: true});
  const other = await system.addRepo('other', {gitea_url: path.join(system.root, 'other')});
  await system.sql(
      `INSERT INTO a2a_peers (name, slug, token_sha256, allowed_repo_ids, allowed_task_types, enabled)
       VALUES ('Bot', 'bot', $1, $2, '{coding,research}', $3)`, sha256('peer-token'), repos ?? [repo], enabled);
  const call = async (method, params, token = 'peer-token') => {
    return system.get('/api/kelm/a2a', {
      method: 'POST',
      headers: {Authorization: `Bearer ${token}`},
      body: JSON.stringify({jsonrpc: '2.0', id: 'x', method, params}),
    });
  };
  return {...system, repo, other, call};
}

test('a peer token is checked by its digest and a disabled peer is refused', async (t) => {
  const {get, call} = await withPeer(t, {});
  const introspected = await get('/api/kelm/a2a/introspect', {headers: {Authorization: 'bearer peer-token'}});
  assert.equal(introspected.status, 200);
  assert.equal(introspected.body.slug, 'bot');
  assert.deepEqual(introspected.body.allowed_task_types, ['coding', 'research']);
  assert.equal((await call('tasks/list', {}, 'wrong')).status, 401);
  assert.equal((await get('/api/kelm/a2a/introspect', {})).status, 401);

  const off = await withPeer(t, {enabled: false});
  assert.deepEqual(await off.call('tasks/list', {}), {status: 403, body: {error: 'peer is disabled'}});
});

test('a new task keeps to the peer scope and is filed as the peer', async (t) => {
  const {call, sql, other, worker} = await withPeer(t, {});
  const message = (metadata) => ({message: {kind: 'message', messageId: 'm', role: 'user',
    parts: [{kind: 'text', text: 'Add export'}], metadata}});

  const outside = await call('message/send', message({repoId: other}));
  assert.equal(outside.body.error.code, -32602);
  const wrongType = await call('message/send', message({taskType: 'admin'}));
  assert.match(wrongType.body.error.message, /task type admin/);

  const created = await call('message/send', message({taskType: 'coding', title: 'Export'}));
  assert.equal(created.body.result.kind, 'task');
  const key = created.body.result.id;
  assert.match(key, /^A2A-[0-9A-F]{8}$/);
  assert.deepEqual(await sql('SELECT title, git_flow, created_by, status FROM tasks'),
      [{title: 'Export', git_flow: 'patch', created_by: 'a2a:bot', status: 'queued'}]);

  assert.equal((await call('tasks/get', {id: key})).body.result.status.state, 'submitted');
  assert.equal((await call('tasks/get', {id: 'TASK-NOT-MINE'})).body.error.code, -32001);
  assert.equal((await call('tasks/list', {limit: 1})).body.result.tasks.length, 1);

  assert.equal((await call('tasks/cancel', {id: key})).body.result.status.state, 'canceled');
  assert.equal((await call('tasks/cancel', {id: key})).body.error.code, -32002);
  assert.equal(worker.requests.length, 0);
});

test('a stream of a task that has ended gives its last status at once, with its error log', async (t) => {
  const {call, sql, url} = await withPeer(t, {});
  const created = await call('message/send', {message: {parts: [{kind: 'text', text: 'Look'}], metadata: {taskType: 'research'}}});
  await sql(`UPDATE tasks SET status = 'failed'`);
  await sql(`INSERT INTO task_runs (task_id, attempt, status, error_log) SELECT id, 1, 'failed', 'it broke' FROM tasks`);
  const response = await fetch(url('/api/kelm/a2a'), {
    method: 'POST',
    headers: {Authorization: 'Bearer peer-token'},
    body: JSON.stringify({jsonrpc: '2.0', id: 7, method: 'tasks/subscribe', params: {id: created.body.result.id}}),
  });
  assert.match(response.headers.get('content-type'), /^text\/event-stream/);
  const events = (await response.text()).split('\n\n').filter(Boolean).map((frame) => JSON.parse(frame.slice(6)).result);
  assert.deepEqual(events.map((event) => event.kind), ['task', 'artifact-update', 'status-update']);
  assert.equal(events[1].artifact.name, 'error-log');
  assert.deepEqual([events[2].status.state, events[2].final], ['failed', true]);
});

test('a completed task gives its answer as the agent reported it, not all that the program printed', async (t) => {
  const {call, sql} = await withPeer(t, {});
  const created = await call('message/send', {message: {parts: [{kind: 'text', text: 'Look'}], metadata: {taskType: 'research'}}});
  await sql(`UPDATE tasks SET status = 'done'`);
  const printed = '{"type":"system"}\n{"type":"result","result":"Found it."}';
  await sql(`INSERT INTO task_runs (task_id, attempt, status, claude_output, result_text)
             SELECT id, 1, 'success', $1, 'Found it.' FROM tasks`, printed);
  const output = async () => (await call('tasks/get', {id: created.body.result.id})).body.result.artifacts
      .find((artifact) => artifact.name === 'agent-output')?.parts[0].text;
  assert.equal(await output(), 'Found it.');
  // A run stored before the answer had a column of its own still gives what it has.
  await sql(`UPDATE task_runs SET result_text = NULL`);
  assert.equal(await output(), printed);
});
