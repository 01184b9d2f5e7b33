// Ideas in the backlog, task templates, and the operator's messages to a task.
'use strict';

const {insert} = require('./database');
const field = require('./fields');
const {HttpError, badRequest, readObject} = require('./http');
const {continueTask} = require('./tasks');
const {callWorker} = require('./worker');

const IDEA_FIELDS = {
  kind: field.oneOf('folder', 'idea'),
  title: field.textUpTo(256),
  content: field.text,
  parent_id: field.positive,
  repo_id: field.positive,
};

const TEMPLATE_FIELDS = {
  name: field.textUpTo(128),
  description: field.text,
  acceptance: field.text,
  task_type: field.oneOf('coding', 'test', 'script', 'skill', 'research', 'admin'),
  git_flow: field.oneOf('branch', 'commit', 'patch', 'untracked'),
  agent_vendor: field.vendor,
  claude_model: field.argument(64),
  claude_mode: field.oneOf('max', 'api'),
  max_turns: field.kind('a positive integer, or -1 for no limit', (n) => n === -1 || field.isId(n)),
  skip_verify: field.flag,
};

const MESSAGE_FIELDS = {
  body: field.text,
  kind: field.oneOf('instruction', 'note'),
};

async function createIdea({db, request}) {
  const row = {kind: 'idea', ...field.readFields(await readObject(request), IDEA_FIELDS)};
  field.requireTexts(row, 'title');
  const id = await db.transaction(async (query) => {
    if (row.parent_id) {
      const [parent] = await query('SELECT kind FROM ideas WHERE id = $1', row.parent_id);
      if (parent?.kind !== 'folder') throw badRequest(`there is no backlog folder ${row.parent_id}`);
    }
    return insert(query, 'ideas', row);
  });
  return {id, kind: row.kind, title: row.title};
}

async function createTemplate({db, request}) {
  const row = field.readFields(await readObject(request), TEMPLATE_FIELDS);
  field.requireTexts(row, 'name');
  const id = await db.transaction((query) => insert(query, 'task_templates', row));
  return {id, name: row.name};
}

// The message reaches the task's inbox through the worker. An instruction to a task that has stopped also
// continues it in its earlier session, which reads the message first; any other task reads it at its next
// turn.
async function messageAsOperator({config, db, request, params}) {
  const message = field.readFields(await readObject(request), MESSAGE_FIELDS);
  field.requireTexts(message, 'body');
  if (!/^\d+$/.test(params.id)) throw badRequest('the task id must be a positive integer');
  const [task] = await db.transaction((query) => query('SELECT task_key FROM tasks WHERE id = $1', params.id));
  if (!task) throw new HttpError(404, `there is no task ${params.id}`);
  const note = message.kind === 'note';
  await callWorker(config, {
    method: 'POST',
    path: '/internal/tasks/operator/messages/send',
    // The worker's kinds: an instruction is a request to the task.
    body: JSON.stringify({to_task_key: task.task_key, body: message.body, kind: note ? 'note' : 'request'}),
    withToken: true,
  });
  const triggered = !note && (await continueTask(config, db, params.id));
  return {ok: true, task_key: task.task_key, triggered};
}

module.exports = {createIdea, createTemplate, messageAsOperator};
