// Registering a repository.
'use strict';

const fs = require('node:fs/promises');
const path = require('node:path');

const {insert} = require('./database');
const field = require('./fields');
const {HttpError, badRequest, readObject} = require('./http');

const REPO_FIELDS = {
  name: field.identifier(128),
  provider: field.oneOf('gitea', 'github', 'azure', 'local'),
  gitea_url: field.textUpTo(512),
  gitea_owner: field.textUpTo(128),
  gitea_repo: field.textUpTo(128),
  gitea_token: field.textUpTo(256),
  clone_url: field.argument(512),
  default_branch: field.argument(64),
  pre_cmd: field.text,
  build_cmd: field.text,
  test_cmd: field.text,
  lint_cmd: field.text,
  deploy_cmd: field.text,
  deploy_on_success: field.flag,
  agent_vendor: field.vendor,
  claude_model: field.argument(64),
  claude_allowed_tools: field.text,
  claude_md_path: field.textUpTo(256),
  rotation_profile_id: field.positive,
  max_retries: field.positive,
  timeout_minutes: field.positive,
  allowed_secret_refs: field.texts,
  dependent_repo_ids: field.ids,
  dependent_dirs: field.texts,
  skill_policy: field.object,
  active: field.flag,
};

// A task on any other folder would fail in its setup, long after the registration.
async function requireCheckout(folder) {
  const found = path.isAbsolute(folder) && (await fs.stat(folder).catch(() => null));
  if (!found || !found.isDirectory()) {
    throw badRequest('gitea_url of a local repository must be the absolute path of an existing folder');
  }
  // A worktree or a submodule has a file there, a checkout of its own a folder.
  if (!(await fs.stat(path.join(folder, '.git')).catch(() => null))) {
    throw badRequest(`gitea_url of a local repository must be a git checkout, and ${folder} is no git checkout`);
  }
}

async function createRepo({db, request}) {
  const row = {gitea_owner: '', gitea_repo: '', clone_url: ''};
  Object.assign(row, field.readFields(await readObject(request), REPO_FIELDS));
  field.requireTexts(row, 'name', 'gitea_url');
  if (row.provider === 'local') {
    await requireCheckout(row.gitea_url);
  } else {
    field.requireTexts(row, 'gitea_owner', 'gitea_repo', 'clone_url');
  }
  // The column's default is a model of the default vendor.
  if (row.agent_vendor && row.agent_vendor !== 'anthropic') row.claude_model ??= null;

  const id = await db.transaction((query) => insert(query, 'repos', row));
  if (!id) throw new HttpError(409, `a repository named ${row.name} exists already`);
  return {id, name: row.name};
}

module.exports = {createRepo};
