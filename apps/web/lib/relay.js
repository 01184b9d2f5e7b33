// The routes that speak for the worker, or pass a request on to it.
'use strict';

const {readBody} = require('./http');
const {callWorker} = require('./worker');

const MAX_ENVELOPE_BYTES = 65536;
const VERSION_TIMEOUT_MS = 1000;

// Also the probe for this server being up, so it answers without a worker. This server is run from
// its source and has no build of its own that could differ from the worker's.
async function version({config}) {
  const call = {method: 'GET', path: '/internal/version', timeoutMs: VERSION_TIMEOUT_MS};
  const worker = await callWorker(config, call).catch(() => ({}));
  return {
    skewed: false,
    worker: {ci_tag: worker.ci_tag ?? '', git_sha: worker.git_sha ?? ''},
    web: {ci_tag: '', git_sha: ''},
  };
}

// Tells the other members of a crew whether this instance reads their shared bot's updates.
async function crewIdentity({config, db}) {
  const [holding] = await db.transaction(
      (query) => query(`SELECT value, updated_at FROM worker_state WHERE key = 'telegram_poll'`));
  return {
    instance_id: config.instanceId,
    instance_label: config.instanceLabel,
    telegram: holding && {
      bot: holding.value.bot,
      polling: holding.value.polling,
      heartbeat_at: holding.updated_at,
    },
  };
}

// Passed on byte for byte and without the token: the envelope's signature is its only proof.
async function crewTelegram({config, request}) {
  const body = await readBody(request, MAX_ENVELOPE_BYTES);
  return callWorker(config, {method: 'POST', path: '/internal/telegram/command', body});
}

// The browser arrives here from an authorisation server. The worker accepts only a state it issued.
function oauthCallback({config, query}) {
  const keys = ['state', 'code', 'error', 'error_description'];
  const body = JSON.stringify(Object.fromEntries(keys.map((key) => [key, query.get(key) ?? ''])));
  const path = '/internal/mcp-servers/oauth/callback';
  return callWorker(config, {method: 'POST', path, body, withToken: true});
}

module.exports = {crewIdentity, crewTelegram, oauthCallback, version};
