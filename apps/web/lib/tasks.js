// Filing, queueing and cancelling a task.
'use strict';

const crypto = require('node:crypto');

const {insert} = require('./database');
const field = require('./fields');
const {HttpError, badRequest, readObject} = require('./http');
const {callWorker} = require('./worker');

const ENTRYPOINT = 'quorvantelisk-tasks';
const TYPES_THAT_NEED_A_REPO = ['coding', 'test', 'script'];

const TASK_FIELDS = {
  title: field.textUpTo(300),
  description: field.text,
  acceptance: field.text,
  repo_id: field.positive,
  task_key: field.identifier(64),
  task_type: field.oneOf('coding', 'test', 'script', 'skill', 'research', 'admin'),
  priority: field.between(1, 4),
  mode: field.oneOf('autonomous', 'interactive'),
  git_flow: field.oneOf('branch', 'commit', 'patch', 'untracked'),
  depends_on: field.ids,
  labels: field.texts,
  skip_verify: field.flag,
  agent_vendor: field.vendor,
  claude_model: field.argument(64),
  claude_mode: field.oneOf('max', 'api'),
  backup_vendor: field.vendor,
  backup_model: field.argument(64),
  rotation_profile_id: field.positive,
  max_turns: field.kind('a positive integer, or -1 for no limit', (n) => n === -1 || field.isId(n)),
  max_cost_usd: field.kind('a number from 0 to 999999', (n) => Number.isFinite(n) && n >= 0 && n <= 999999),
  max_wall_seconds: field.between(0, 2 ** 31 - 1),
  skill_id: field.positive,
  skill_params: field.object,
  skill_ids: field.ids,
  skills_catalog: field.flag,
  secret_refs: field.texts,
  environment: field.textUpTo(32),
  mcp_mode: field.oneOf('repo', 'none'),
  input_artifacts: field.objects,
  review_loop: field.flag,
  review_vendor: field.vendor,
  review_model: field.argument(64),
  review_max_rounds: field.between(1, 10),
  post_success_script_id: field.positive,
  post_success_action: field.object,
};

// A key that no other task is likely to share, since the worker finds the task to cancel by its key alone.
const randomKey = () => `TASK-${crypto.randomBytes(5).toString('hex').toUpperCase()}`;

async function inheritFromRepo(query, row) {
  const [repo] =
      await query('SELECT agent_vendor, rotation_profile_id FROM repos WHERE id = $1', row.repo_id);
  if (!repo) throw badRequest(`there is no repository ${row.repo_id}`);
  // A profile would overrule the agent that the task asks for.
  const choosesAgent = row.agent_vendor || row.claude_model || row.claude_mode || row.backup_vendor;
  if (!choosesAgent) row.rotation_profile_id ??= repo.rotation_profile_id;
  row.agent_vendor ??= repo.agent_vendor;
}

async function requireDependencies(query, ids) {
  const [missing] = await query('SELECT unnest($1::int[]) AS id EXCEPT SELECT id FROM tasks', ids);
  if (missing) throw badRequest(`depends_on names task ${missing.id}, which does not exist`);
}

async function createTask({db, request}) {
  const row = {task_type: 'coding', task_key: randomKey()};
  Object.assign(row, field.readFields(await readObject(request), TASK_FIELDS));
  field.requireTexts(row, 'title');
  row.title = row.title.trim();
  if (!row.repo_id && TYPES_THAT_NEED_A_REPO.includes(row.task_type)) {
    throw badRequest(`a ${row.task_type} task needs repo_id`);
  }

  const id = await db.transaction(async (query) => {
    if (row.repo_id) await inheritFromRepo(query, row);
    if (row.depends_on) await requireDependencies(query, row.depends_on);
    return insert(query, 'tasks', row);
  });
  if (!id) throw new HttpError(409, `a task with the key ${row.task_key} exists already`);
  return {id, task_key: row.task_key, status: 'pending'};
}

// Holds the task against the other requests that queue, continue or cancel it until the transaction ends,
// without locking its row, which a continue has the worker write meanwhile.
async function holdTask(query, id) {
  if (!/^\d+$/.test(id) || !field.isId(Number(id))) {
    throw badRequest('the task id must be a positive integer');
  }
  await query("SELECT pg_advisory_xact_lock(hashtext('quorvantelisk:task:' || $1))", String(id));
  const [task] = await query('SELECT id, task_key, status FROM tasks WHERE id = $1', id);
  if (!task) throw new HttpError(404, `there is no task ${id}`);
  return task;
}

// Holds the task against other requests and the worker's admission until the transaction ends.
async function lockTask(query, id) {
  await holdTask(query, id);
  const [task] = await query(
      `SELECT id, task_key, status, priority, claude_mode, max_turns
       FROM tasks WHERE id = $1 FOR NO KEY UPDATE`, id);
  if (!task) throw new HttpError(404, `there is no task ${id}`);
  return task;
}

// A task's jobs are known by the start of their payload, here as in the worker.
const payloadPrefix = (task) => Buffer.from(`{"taskId":${task.id},`);

function payload(task) {
  return Buffer.from(JSON.stringify({
    taskId: task.id,
    claudeMode: task.claude_mode ?? 'max',
    maxTurns: task.max_turns ?? undefined,
  }));
}

async function findJob(query, task, status) {
  const [job] = await query(
      `SELECT id FROM pgqueuer
       WHERE status = $1 AND entrypoint = $2 AND position($3 IN payload) = 1 ORDER BY id DESC`,
      status, ENTRYPOINT, payloadPrefix(task));
  return job;
}

async function insertJob(query, task) {
  const [job] = await query(
      `INSERT INTO pgqueuer (priority, status, entrypoint, payload)
       VALUES ($1, 'queued', $2, $3) RETURNING id`, task.priority, ENTRYPOINT, payload(task));
  return job;
}

// A task that is queued or running already would run twice. A picked job alone does not count: a run
// may reopen its task as a continuation and queue it before it ends.
const BUSY = ['queued', 'running', 'verifying'];

function enqueueTask({db, params}) {
  return db.transaction((query) => queueTask(query, params.id));
}

async function queueTask(query, id) {
  const task = await lockTask(query, id);
  if (BUSY.includes(task.status)) throw new HttpError(409, `task ${task.id} is ${task.status} already`);
  const job = (await findJob(query, task, 'queued')) ?? (await insertJob(query, task));
  await query(
      `UPDATE tasks SET status = 'queued', queue_job_id = $2, updated_at = NOW() WHERE id = $1`,
      task.id, job.id);
  return {ok: true, id: task.id, task_key: task.task_key, job_id: job.id};
}

async function isInProgress(query, task) {
  return ['running', 'verifying'].includes(task.status) || !!(await findJob(query, task, 'picked'));
}

async function cancelIdleTask(query, task) {
  await query(`UPDATE tasks SET status = 'cancelled', updated_at = NOW() WHERE id = $1`, task.id);
  await query(
      `UPDATE task_runs SET status = 'cancelled', finished_at = NOW()
       WHERE task_id = $1 AND finished_at IS NULL`, task.id);
  await query(
      `DELETE FROM repo_locks WHERE task_key = $1 AND NOT EXISTS
         (SELECT FROM tasks WHERE task_key = $1 AND status IN ('running', 'verifying'))`,
      task.task_key);
  await query(
      `UPDATE pgqueuer SET status = 'canceled', updated = NOW()
       WHERE status = 'queued' AND entrypoint = $1 AND position($2 IN payload) = 1`,
      ENTRYPOINT, payloadPrefix(task));
}

// The worker is asked by key, and takes a key to mean the newest task that has it. `done` says what the
// worker would do to it: "stopped" or "continued".
async function requireNewestOfItsKey(query, task, done) {
  const [newer] =
      await query('SELECT id FROM tasks WHERE task_key = $1 AND id > $2', task.task_key, task.id);
  if (newer) {
    throw new HttpError(
        409, `task ${task.id} cannot be ${done} while the newer task ${newer.id} has the same key`);
  }
}

// Only the worker can stop an agent. Any other task is cancelled here, so that needs no worker.
async function cancelTask({config, db, params}) {
  const {task, inProgress} = await db.transaction(async (query) => {
    const task = await lockTask(query, params.id);
    const inProgress = await isInProgress(query, task);
    await (inProgress ? requireNewestOfItsKey(query, task, 'stopped') : cancelIdleTask(query, task));
    return {task, inProgress};
  });
  if (inProgress) {
    const path = `/internal/tasks/${encodeURIComponent(task.task_key)}/cancel`;
    await callWorker(config, {method: 'POST', path, withToken: true});
  }
  return {ok: true, id: task.id, task_key: task.task_key};
}

// A task that has stopped: it ended, failed or was cancelled, and no run of it is under way.
const STOPPED = ['test', 'done', 'failed', 'cancelled'];

// Continues a stopped task in its earlier session: the worker reopens it as a continuation, and it is queued.
// Resolves to whether it was continued; a task that is waiting, queued or running is left as it is, and reads
// the operator's messages when its run begins or at its next turn. The task is held from the check to the
// queueing, so that nothing starts it while the worker, which reopens a task whatever its status, does so.
function continueTask(config, db, id) {
  return db.transaction(async (query) => {
    const task = await holdTask(query, id);
    if (!STOPPED.includes(task.status) || (await findJob(query, task, 'picked'))) return false;
    await requireNewestOfItsKey(query, task, 'continued');
    const path = `/internal/tasks/${encodeURIComponent(task.task_key)}/continue`;
    await callWorker(config, {method: 'POST', path, withToken: true});
    await queueTask(query, task.id);
    return true;
  });
}

module.exports = {cancelTask, continueTask, createTask, enqueueTask};
