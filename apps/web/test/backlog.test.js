'use strict';

const assert = require('node:assert/strict');
const {test} = require('node:test');

const {TOKEN, startSystem} = require('./fixture');

test('ideas, templates and operator messages need the token', async (t) => {
  const {post} = await startSystem(t);
  for (const route of ['/api/ideas', '/api/templates', '/api/kelm/tasks/1/messages/as-operator']) {
    assert.equal((await post(route, {}, 'wrong')).status, 401, route);
  }
});

test('an idea goes into a folder of the backlog, and a template is stored', async (t) => {
  const {post, sql} = await startSystem(t);
  const folder = await post('/api/ideas', {kind: 'folder', title: 'Later'});
  const idea = await post('/api/ideas', {title: 'Dark mode', content: 'for the tasks page', parent_id: folder.body.id});
  assert.equal(idea.status, 200);
  assert.deepEqual(await sql('SELECT kind, title, parent_id FROM ideas WHERE id = $1', idea.body.id),
                   [{kind: 'idea', title: 'Dark mode', parent_id: folder.body.id}]);
  assert.match((await post('/api/ideas', {title: 'x', parent_id: idea.body.id})).body.error, /no backlog folder/);
  assert.match((await post('/api/ideas', {title: ' '})).body.error, /title is required/);

  const template = await post('/api/templates', {name: 'nightly', task_type: 'research', max_turns: 5});
  assert.deepEqual(await sql('SELECT name, task_type, max_turns FROM task_templates WHERE id = $1', template.body.id),
                   [{name: 'nightly', task_type: 'research', max_turns: 5}]);
  assert.match((await post('/api/templates', {name: 'x', git_flow: 'push'})).body.error, /^git_flow must be/);
});

test("an operator's message reaches the task's inbox through the worker", async (t) => {
  const {post, addTask, worker} = await startSystem(t);
  const id = await addTask({title: 'Look', task_type: 'research', task_key: 'LOOK-1'});
  const sent = await post(`/api/kelm/tasks/${id}/messages/as-operator`, {body: 'use main', kind: 'instruction'});
  assert.deepEqual(sent.body, {ok: true, task_key: 'LOOK-1', triggered: false});
  const [call] = worker.requests;
  assert.equal(call.line, 'POST /internal/tasks/operator/messages/send');
  assert.equal(call.token, TOKEN);
  assert.deepEqual(JSON.parse(call.body), {to_task_key: 'LOOK-1', body: 'use main', kind: 'request'});
  assert.equal((await post('/api/kelm/tasks/999/messages/as-operator', {body: 'x'})).status, 404);
});

test('an instruction continues a stopped task in its session, and leaves any other as it is', async (t) => {
  const {post, addTask, worker, sql} = await startSystem(t);
  const id = await addTask({title: 'Look', task_type: 'research', task_key: 'LOOK-2'});
  const send = (kind) => post(`/api/kelm/tasks/${id}/messages/as-operator`, {body: 'also check main', kind});
  const calls = () => worker.requests.splice(0).map((call) => call.line);
  const SENT = 'POST /internal/tasks/operator/messages/send';

  for (const status of ['failed', 'test', 'done', 'cancelled']) {
    await sql("UPDATE tasks SET status = $2 WHERE id = $1", id, status);
    assert.deepEqual((await send('instruction')).body, {ok: true, task_key: 'LOOK-2', triggered: true}, status);
    assert.deepEqual(calls(), [SENT, 'POST /internal/tasks/LOOK-2/continue'], status);
    assert.deepEqual(await sql('SELECT status FROM tasks WHERE id = $1', id), [{status: 'queued'}], status);
    await sql("DELETE FROM pgqueuer");
  }
  // A note only informs; a task that is waiting, queued or under way reads the message at its next turn.
  for (const [status, kind] of [['failed', 'note'], ['pending', 'instruction'], ['queued', 'instruction'],
                                ['running', 'instruction']]) {
    await sql("UPDATE tasks SET status = $2 WHERE id = $1", id, status);
    assert.equal((await send(kind)).body.triggered, false, status);
    assert.deepEqual(calls(), [SENT], status);
    assert.deepEqual(await sql('SELECT status FROM tasks WHERE id = $1', id), [{status}], status);
  }
  // A worker that cannot continue it is reported, and the task is not queued.
  await sql("UPDATE tasks SET status = 'failed' WHERE id = $1", id);
  worker.answer = (line) => line.endsWith('/continue') ? [500, {detail: 'could not reopen the task: boom'}] : [200, {ok: true}];
  const refused = await send('instruction');
  assert.equal(refused.status, 500);
  assert.match(refused.body.error, /boom/);
  assert.deepEqual(await sql('SELECT status FROM tasks WHERE id = $1', id), [{status: 'failed'}]);
});

test('a task that another caller queues while the worker reopens it is queued once', async (t) => {
  const {post, addTask, worker, sql} = await startSystem(t);
  const id = await addTask({title: 'Look', task_type: 'research', task_key: 'LOOK-3'});
  await sql("UPDATE tasks SET status = 'failed' WHERE id = $1", id);
  let enqueued;
  worker.answer = async (line) => {
    if (!line.endsWith('/continue')) return [200, {ok: true}];
    // Meanwhile a schedule queues the task, and the worker would start it at once.
    enqueued = post(`/api/tasks/${id}/enqueue`, '');
    const queued = await Promise.race([enqueued, new Promise((resolve) => setTimeout(resolve, 500))]);
    if (queued?.status === 200) {
      await sql("UPDATE pgqueuer SET status = 'picked' WHERE id = $1", queued.body.job_id);
      await sql("UPDATE tasks SET status = 'running' WHERE id = $1", id);
    }
    // The worker reopens the task whatever its status.
    await sql("UPDATE tasks SET status = 'pending', is_continuation = TRUE WHERE id = $1", id);
    return [200, {ok: true}];
  };
  const continued = await post(`/api/kelm/tasks/${id}/messages/as-operator`, {body: 'go on', kind: 'instruction'});
  assert.deepEqual(continued.body, {ok: true, task_key: 'LOOK-3', triggered: true});
  const late = await enqueued;
  assert.equal(late.status, 409);
  assert.match(late.body.error, /is queued already/);
  assert.deepEqual(await sql('SELECT status FROM pgqueuer'), [{status: 'queued'}]);
  assert.deepEqual(await sql('SELECT status FROM tasks WHERE id = $1', id), [{status: 'queued'}]);
});

test('a task that a newer one with its key has replaced is not continued in its place', async (t) => {
  const {post, worker, sql, addRepo} = await startSystem(t);
  // Tasks of two repositories may share a key.
  const [first, second] = [await addRepo('one'), await addRepo('two')];
  await sql(`INSERT INTO tasks (id, repo_id, task_key, title, status)
             VALUES (41, $1, 'LOOK-4', 'Old', 'failed'), (42, $2, 'LOOK-4', 'New', 'running')`, first, second);
  const refused = await post('/api/kelm/tasks/41/messages/as-operator', {body: 'go on', kind: 'instruction'});
  assert.equal(refused.status, 409);
  assert.equal(refused.body.error, 'task 41 cannot be continued while the newer task 42 has the same key');
  assert.ok(!worker.requests.some((call) => call.line.endsWith('/continue')));
});
