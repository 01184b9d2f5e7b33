'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const {test} = require('node:test');

const {TOKEN, startSystem} = require('./fixture');

const JOBS = `SELECT id, priority, status, convert_from(payload, 'UTF8') AS payload
              FROM pgqueuer ORDER BY id`;

test('repository and task routes need the token', async (t) => {
  const {post} = await startSystem(t);
  for (const route of ['/api/repos', '/api/tasks', '/api/tasks/1/enqueue', '/api/tasks/1/cancel']) {
    for (const token of [null, '', 'wrong', `${TOKEN}x`]) {
      assert.equal((await post(route, {}, token)).status, 401, route);
    }
  }
});

test("a task keeps its fields and takes its repository's agent unless it names one", async (t) => {
  const {addRepo, addTask, post, sql} = await startSystem(t);
  const repo_id = await addRepo('app', {agent_vendor: 'openai', rotation_profile_id: 1});
  assert.deepEqual(await sql('SELECT claude_model FROM repos'), [{claude_model: null}]);

  const {body} = await post('/api/tasks', {title: ' Fix it ', repo_id, git_flow: '', priority: null});
  assert.match(body.task_key, /^TASK-[0-9A-F]{10}$/);
  const given = {
    task_key: 'APP-2', agent_vendor: 'pi', depends_on: [body.id], labels: ['a,b', '"c"'],
    skill_params: {path: "it's"}, input_artifacts: [{artifact_id: 4}], max_turns: -1,
  };
  await addTask({repo_id, ...given});

  assert.deepEqual(await sql(`SELECT ${Object.keys(given)} FROM tasks WHERE id > 1`), [given]);
  assert.deepEqual(
      (await sql(`SELECT title, task_type, status, git_flow, agent_vendor, rotation_profile_id
                  FROM tasks ORDER BY id`)).map(Object.values),
      [['Fix it', 'coding', 'pending', 'branch', 'openai', '1'],
       ['Look', 'research', 'pending', 'branch', 'pi', null]]);
});

test('bad input is refused with a sentence and stores nothing', async (t) => {
  const {addRepo, addTask, post, root, sql} = await startSystem(t);
  fs.mkdirSync(`${root}/plain`);
  const repo = {name: 'other', provider: 'local', gitea_url: root};
  const task = {title: 'Fix it', repo_id: await addRepo('app')};
  await addTask({...task, task_key: 'APP-1'});

  for (const [route, body, status, error] of [
    ['repos', {...repo, name: 'app'}, 409, /named app exists/],
    ['repos', {...repo, name: '../app'}, 400, /^name must be/],
    ['repos', {...repo, gitea_url: '.'}, 400, /absolute path/],
    ['repos', {...repo, gitea_url: `${root}/gone`}, 400, /existing folder/],
    ['repos', {...repo, gitea_url: `${root}/plain`}, 400, /plain is no git checkout/],
    ['repos', {...repo, provider: 'github'}, 400, /^gitea_owner is required/],
    ['repos', {...repo, clone_url: '--upload-pack=x'}, 400, /^clone_url must be/],
    ['tasks', '{"title":', 400, /JSON object/],
    ['tasks', {...task, description: 'x'.repeat(1 << 20)}, 413, /larger than/],
    ['tasks', {...task, title: ' '}, 400, /^title is required/],
    ['tasks', {...task, title: 'a\0b'}, 400, /cannot be stored/],
    ['tasks', {title: 'Fix it'}, 400, /^a coding task needs repo_id/],
    ['tasks', {...task, repo_id: 99}, 400, /no repository 99/],
    ['tasks', {...task, skill_id: 99}, 400, /^skill_id names/],
    ['tasks', {...task, depends_on: [1, 99]}, 400, /task 99/],
    ['tasks', {...task, priority: 5}, 400, /^priority must be/],
    ['tasks', {...task, task_key: 'a..b'}, 400, /^task_key must be/],
    ['tasks', {...task, task_key: 'app-1'}, 409, /app-1 exists/],
    ['tasks', {...task, status: 'done'}, 400, /no field "status"/],
    ['tasks', {...task, constructor: 1}, 400, /no field "constructor"/],
    ['tasks/99/enqueue', undefined, 404, /no task 99/],
    ['tasks/99999999999/cancel', undefined, 400, /task id/],
    ['version', undefined, 405, /only GET/],
    ['nothing', undefined, 404, /no such route/],
  ]) {
    const answer = await post(`/api/${route}`, body);
    assert.match(answer.body.error ?? '', error);
    assert.equal(answer.status, status, answer.body.error);
  }
  assert.equal((await sql('SELECT id FROM repos UNION ALL SELECT id FROM tasks')).length, 2);
});

test('a task has one queued job however often it is enqueued', async (t) => {
  const {addTask, post, sql} = await startSystem(t);
  await addTask({priority: 2, claude_mode: 'api', max_turns: 7});
  await sql(`SELECT setval('tasks_id_seq', 9)`);
  await post(`/api/tasks/${await addTask()}/enqueue`);

  const answers = await Promise.all(Array.from({length: 20}, () => post('/api/tasks/1/enqueue')));
  assert.deepEqual(answers.map((answer) => answer.status).sort(), [200, ...Array(19).fill(409)]);
  assert.ok(answers.filter((answer) => answer.status === 409)
      .every((answer) => answer.body.error === 'task 1 is queued already'));
  assert.deepEqual((await sql(JOBS)).map(Object.values), [
    [1, 3, 'queued', '{"taskId":10,"claudeMode":"max"}'],
    [2, 2, 'queued', '{"taskId":1,"claudeMode":"api","maxTurns":7}'],
  ]);
  const state = () => sql('SELECT status, queue_job_id FROM tasks WHERE id = 1');
  assert.deepEqual(await state(), [{status: 'queued', queue_job_id: '2'}]);

  await sql(`UPDATE tasks SET status = 'running' WHERE id = 1`);
  assert.equal((await post('/api/tasks/1/enqueue')).body.error, 'task 1 is running already');

  // A run that reopens its task as a continuation queues it again while its own job is still picked.
  await sql(`UPDATE pgqueuer SET status = 'picked'`);
  await sql(`UPDATE tasks SET status = 'pending' WHERE id = 1`);
  assert.equal((await post('/api/tasks/1/enqueue')).status, 200);
  assert.deepEqual(await state(), [{status: 'queued', queue_job_id: '3'}]);
});

test('an enqueue that fails leaves no job, and lost connections are replaced', async (t) => {
  const {addTask, post, sql} = await startSystem(t);
  t.mock.method(console, 'error', () => {});
  await addTask();
  await sql(`ALTER TABLE tasks ADD CONSTRAINT never_queued CHECK (status <> 'queued')`);
  assert.equal((await post('/api/tasks/1/enqueue')).status, 500);
  assert.deepEqual(await sql(JOBS), []);

  await sql('ALTER TABLE tasks DROP CONSTRAINT never_queued');
  await sql(`SELECT pg_terminate_backend(pid, 10000) FROM pg_stat_activity
             WHERE datname = current_database() AND pid <> pg_backend_pid()`);
  assert.equal((await post('/api/tasks/1/enqueue')).status, 200);
});

test('cancelling a waiting task withdraws its job and no other, without the worker', async (t) => {
  const {addTask, post, sql, worker} = await startSystem(t);
  await post(`/api/tasks/${await addTask()}/enqueue`);
  await sql(`SELECT setval('tasks_id_seq', 9)`);
  await post(`/api/tasks/${await addTask()}/enqueue`);

  assert.equal((await post('/api/tasks/1/cancel')).status, 200);
  assert.deepEqual((await sql(JOBS)).map((job) => job.status), ['canceled', 'queued']);
  assert.deepEqual(
      await sql('SELECT status FROM tasks ORDER BY id'), [{status: 'cancelled'}, {status: 'queued'}]);
  assert.deepEqual(worker.requests, []);
});

test('a running task is stopped by the worker, which is never asked about another', async (t) => {
  const {addRepo, addTask, post, sql, worker} = await startSystem(t);
  await addTask({task_key: 'SAME-1', repo_id: await addRepo('one')});
  await addTask({task_key: 'SAME-1', repo_id: await addRepo('two')});
  await sql(`UPDATE tasks SET status = 'running'`);

  assert.equal((await post('/api/tasks/1/cancel')).status, 409);
  assert.equal((await post('/api/tasks/2/cancel')).status, 200);
  assert.deepEqual(
      worker.requests, [{line: 'POST /internal/tasks/SAME-1/cancel', token: TOKEN, body: ''}]);

  worker.server.close();
  assert.equal((await post('/api/tasks/2/cancel')).status, 502);
});
