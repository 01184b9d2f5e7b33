// The A2A gateway over this stand-in's own tasks: JSON-RPC for registered peers, each with a token of its
// own (kept as its SHA-256) and a scope of repositories and task types.
'use strict';

const crypto = require('node:crypto');
const {execFile} = require('node:child_process');
const path = require('node:path');

const {HttpError, isObject, parseObject, readBody, writeJson} = require('./http');
const {enqueueTask} = require('./tasks');

const MAX_RPC_BYTES = 1 << 20;
const FOLLOW_INTERVAL_MS = 500;
const MAX_PATCH_BYTES = 20 << 20;
const TASK_ENDED = -32002;
const TASK_NOT_FOUND = -32001;
const INVALID_PARAMS = -32602;

class RpcError extends Error {
  constructor(code, message) {
    super(message);
    this.code = code;
  }
}

const sha256 = (text) => crypto.createHash('sha256').update(text).digest('hex');

// The peer of a bearer token: 401 without a known one, 403 for a disabled peer.
async function authenticate(db, request) {
  const [scheme, token, ...rest] = (request.headers.authorization ?? '').trim().split(/\s+/);
  if (rest.length || !token || scheme.toLowerCase() !== 'bearer') throw new HttpError(401, 'no bearer token');
  const [peer] = await db.transaction((query) => query(
      `SELECT id, slug, name, allowed_repo_ids, allowed_task_types, force_git_flow, enabled, priority,
              task_key_prefix, default_agent_vendor, default_model
       FROM a2a_peers WHERE token_sha256 = $1`, sha256(token)));
  if (!peer) throw new HttpError(401, 'invalid token');
  if (!peer.enabled) throw new HttpError(403, 'peer is disabled');
  return peer;
}

async function introspect({db, request}) {
  const peer = await authenticate(db, request);
  return {
    active: true,
    peer_id: peer.id,
    slug: peer.slug,
    name: peer.name,
    allowed_repo_ids: peer.allowed_repo_ids,
    allowed_task_types: peer.allowed_task_types,
  };
}

const STATES = {
  pending: 'submitted', queued: 'submitted', running: 'working', verifying: 'working', test: 'completed',
  done: 'completed', failed: 'failed', blocked: 'failed', cancelled: 'canceled', retired: 'canceled',
};
const FINAL = ['completed', 'failed', 'canceled'];

const TASK_COLUMNS = `t.id, t.task_key, t.status, t.git_flow, t.repo_id, r.name AS repo_name, r.provider,
  r.gitea_url, COALESCE(NULLIF(r.default_branch, ''), 'main') AS default_branch,
  (SELECT COALESCE(result_text, claude_output) FROM task_runs WHERE task_id = t.id
   ORDER BY attempt DESC, id DESC LIMIT 1) AS output,
  (SELECT error_log FROM task_runs WHERE task_id = t.id ORDER BY attempt DESC, id DESC LIMIT 1) AS error_log,
  (SELECT pr_url FROM task_runs WHERE task_id = t.id ORDER BY attempt DESC, id DESC LIMIT 1) AS pr_url`;

// A peer sees the tasks it filed, and no others.
async function peerTask(db, peer, key) {
  if (typeof key !== 'string' || !key) throw new RpcError(INVALID_PARAMS, 'id must be a task id');
  const [task] = await db.transaction((query) => query(
      `SELECT ${TASK_COLUMNS} FROM tasks t LEFT JOIN repos r ON r.id = t.repo_id
       WHERE t.task_key = $1 AND t.created_by = $2 ORDER BY t.id DESC LIMIT 1`, key, `a2a:${peer.slug}`));
  if (!task) throw new RpcError(TASK_NOT_FOUND, `task ${key} not found`);
  return task;
}

function statusOf(task) {
  const state = STATES[task.status] ?? 'working';
  const status = {state, timestamp: new Date().toISOString()};
  if (state === 'failed' && task.error_log) {
    status.message = {kind: 'message', role: 'agent', messageId: `${task.task_key}-failed`,
      parts: [{kind: 'text', text: task.error_log}]};
  }
  return status;
}

const metadataOf = (task) => ({taskKey: task.task_key, quorvanteliskStatus: task.status});

function taskObject(task, contextId) {
  return {kind: 'task', id: task.task_key, contextId: contextId ?? `repo-${task.repo_id ?? 'none'}`,
    status: statusOf(task), metadata: metadataOf(task)};
}

function patchLink(config, task) {
  return `http://127.0.0.1:${config.webPort}/api/kelm/a2a/tasks/${encodeURIComponent(task.task_key)}/patch`;
}

function artifactsOf(config, task) {
  const state = STATES[task.status];
  const artifacts = [];
  if (state === 'completed') {
    if (task.output) artifacts.push({artifactId: 'agent-output', name: 'agent-output', parts: [{kind: 'text', text: task.output}]});
    if (task.pr_url) {
      artifacts.push({artifactId: 'pull-request', name: 'pull-request',
        parts: [{kind: 'file', file: {uri: task.pr_url, name: 'pull request'}}]});
    }
    if (task.repo_id && task.git_flow === 'patch') {
      artifacts.push({artifactId: 'patches', name: 'patches',
        parts: [{kind: 'file', file: {uri: patchLink(config, task), name: `${task.task_key}.mbox`, mimeType: 'text/plain'}}]});
    }
  } else if (state === 'failed' && task.error_log) {
    artifacts.push({artifactId: 'error-log', name: 'error-log', parts: [{kind: 'text', text: task.error_log}]});
  }
  return artifacts;
}

// The repository of a new task: `repoId`, or the peer's one whose folder or clone address the message names.
async function chooseRepo(query, peer, metadata) {
  const allowed = peer.allowed_repo_ids;
  if (metadata.repoId !== undefined) {
    const id = Number(metadata.repoId);
    if (!allowed.includes(id)) throw new RpcError(INVALID_PARAMS, `repository ${metadata.repoId} is not in this peer's scope`);
    return id;
  }
  const rows = await query(
      'SELECT id, gitea_url, clone_url FROM repos WHERE id = ANY($1::int[]) AND active IS NOT FALSE', allowed);
  const clean = (text) => (text ?? '').replace(/[\\/]+$/, '');
  const byPath = metadata.repoPath && rows.find((row) => clean(row.gitea_url) === clean(metadata.repoPath));
  // A Local repository is cloned from its folder.
  const byRemote = metadata.repoRemote &&
      rows.find((row) => [row.clone_url, row.gitea_url].some((url) => url && clean(url) === clean(metadata.repoRemote)));
  const found = byPath ?? byRemote;
  if (found) return found.id;
  if (allowed.length === 1 && !metadata.repoPath && !metadata.repoRemote) return allowed[0];
  throw new RpcError(INVALID_PARAMS, 'the message names no repository of this peer');
}

async function createTask(context, peer, params) {
  const {config, db} = context;
  const message = params?.message;
  if (!isObject(message) || !Array.isArray(message.parts)) throw new RpcError(INVALID_PARAMS, 'message is required');
  const text = message.parts.filter((part) => part?.kind === 'text').map((part) => part.text).join('\n\n').trim();
  if (!text) throw new RpcError(INVALID_PARAMS, 'the message holds no text');
  const metadata = isObject(message.metadata) ? message.metadata : {};
  const type = metadata.taskType ?? 'coding';
  if (!peer.allowed_task_types.includes(type)) throw new RpcError(INVALID_PARAMS, `task type ${type} is not in this peer's scope`);
  const key = `${peer.task_key_prefix}-${crypto.randomBytes(4).toString('hex').toUpperCase()}`;
  const id = await db.transaction(async (query) => {
    const repo = await chooseRepo(query, peer, metadata);
    const [row] = await query(
        `INSERT INTO tasks (repo_id, task_key, title, description, acceptance, priority, task_type, git_flow,
                            agent_vendor, claude_model, created_by)
         VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11) RETURNING id`,
        repo, key, String(metadata.title ?? text).slice(0, 300), text, metadata.acceptance ?? '', peer.priority, type,
        peer.force_git_flow, peer.default_agent_vendor, peer.default_model, `a2a:${peer.slug}`);
    await query('UPDATE a2a_peers SET last_seen_at = NOW(), call_count = call_count + 1 WHERE id = $1', peer.id);
    return row.id;
  });
  await enqueueTask({db, params: {id: String(id)}});
  return peerTask(db, peer, key).then((task) => ({task, contextId: message.contextId}));
}

// Follows the task's row until it ends, the client leaves or the stream's time runs out.
async function follow(context, response, task, contextId, id) {
  response.writeHead(200, {'Content-Type': 'text/event-stream; charset=utf-8', 'Cache-Control': 'no-cache, no-transform'});
  const send = (result) => response.write(`data: ${JSON.stringify({jsonrpc: '2.0', id, result})}\n\n`);
  let gone = false;
  response.on('close', () => (gone = true));
  send(taskObject(task, contextId));
  // The first look also settles a task that had ended before the stream began.
  let last = null;
  for (let first = true; !gone; first = false) {
    if (!first) await new Promise((resolve) => setTimeout(resolve, FOLLOW_INTERVAL_MS));
    const [now] = await context.db.transaction((query) => query(
        `SELECT ${TASK_COLUMNS} FROM tasks t LEFT JOIN repos r ON r.id = t.repo_id WHERE t.id = $1`, task.id));
    if (!now) break;
    if (now.status === last) continue;
    last = now.status;
    const status = statusOf(now);
    const final = FINAL.includes(status.state);
    if (final) {
      for (const artifact of artifactsOf(context.config, now)) {
        send({kind: 'artifact-update', taskId: now.task_key, contextId, artifact});
      }
    }
    send({kind: 'status-update', taskId: now.task_key, contextId, status, final, metadata: metadataOf(now)});
    if (final) break;
  }
  response.end();
}

async function cancel(context, peer, params) {
  const task = await peerTask(context.db, peer, params?.id);
  if (FINAL.includes(STATES[task.status])) throw new RpcError(TASK_ENDED, `task ${task.task_key} has ended`);
  const {cancelTask} = require('./tasks');
  await cancelTask({config: context.config, db: context.db, params: {id: String(task.id)}});
  return taskObject(await peerTask(context.db, peer, params.id));
}

async function list(context, peer, params) {
  const limit = Math.min(Math.max(Number(params?.limit) || 20, 1), 100);
  const rows = await context.db.transaction((query) => query(
      `SELECT ${TASK_COLUMNS} FROM tasks t LEFT JOIN repos r ON r.id = t.repo_id
       WHERE t.created_by = $1 ORDER BY t.id DESC LIMIT $2`, `a2a:${peer.slug}`, limit));
  return {tasks: rows.map((row) => taskObject(row))};
}

async function rpc(context) {
  const {db, request, response} = context;
  let peer;
  try {
    peer = await authenticate(db, request);
  } catch (err) {
    if (err instanceof HttpError) return writeJson(response, err.status, {error: err.message});
    throw err;
  }
  const call = parseObject(await readBody(request, MAX_RPC_BYTES));
  const id = call?.id ?? null;
  const answer = (result) => writeJson(response, 200, {jsonrpc: '2.0', id, result});
  try {
    if (!call || call.jsonrpc !== '2.0' || typeof call.method !== 'string') throw new RpcError(-32600, 'invalid request');
    const params = call.params;
    switch (call.method) {
      case 'message/send': {
        // Steering and plan decisions are accepted; this stand-in has no task inbox to hand them to.
        if (params?.message?.taskId) return answer(taskObject(await peerTask(db, peer, params.message.taskId)));
        const {task, contextId} = await createTask(context, peer, params);
        return answer(taskObject(task, contextId));
      }
      case 'message/stream': {
        const {task, contextId} = await createTask(context, peer, params);
        return follow(context, response, task, contextId, id);
      }
      case 'tasks/subscribe': {
        const task = await peerTask(db, peer, params?.id);
        return follow(context, response, task, undefined, id);
      }
      case 'tasks/get': {
        const task = await peerTask(db, peer, params?.id);
        return answer({...taskObject(task), artifacts: artifactsOf(context.config, task)});
      }
      case 'tasks/list':
        return answer(await list(context, peer, params));
      case 'tasks/cancel':
        return answer(await cancel(context, peer, params));
      default:
        throw new RpcError(-32601, `method ${call.method} not found`);
    }
  } catch (err) {
    if (err instanceof RpcError) return writeJson(response, 200, {jsonrpc: '2.0', id, error: {code: err.code, message: err.message}});
    if (err instanceof HttpError) return writeJson(response, 200, {jsonrpc: '2.0', id, error: {code: -32000, message: err.message}});
    throw err;
  }
}

function repoFolder(config, task) {
  if (task.provider === 'local' && path.isAbsolute(task.gitea_url ?? '')) return task.gitea_url;
  return path.join(config.worktreeDir, task.repo_name);
}

// `git format-patch` of the task's branch against the default branch, as one mailbox. The worker names the
// branch after the key in lower case.
async function patch(context) {
  const {config, db, request, response, params} = context;
  const peer = await authenticate(db, request);
  let task;
  try {
    task = await peerTask(db, peer, decodeURIComponent(params.key));
  } catch {
    throw new HttpError(404, 'there is no such task');
  }
  if (!task.repo_id) throw new HttpError(404, 'the task has no repository');
  const text = await new Promise((resolve, reject) => {
    execFile('git', ['format-patch', '--stdout', `${task.default_branch}..agent/${task.task_key.toLowerCase()}`, '--'],
        {cwd: repoFolder(config, task), maxBuffer: MAX_PATCH_BYTES, env: {...process.env, LC_ALL: 'C'}},
        (err, stdout) => (err ? reject(new HttpError(404, 'the task has no patch')) : resolve(stdout)));
  });
  response.writeHead(200, {'Content-Type': 'text/plain; charset=utf-8', 'Cache-Control': 'no-store'});
  response.end(text);
}

module.exports = {introspect, patch, rpc};
