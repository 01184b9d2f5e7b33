// Calls to the worker on this machine.
'use strict';

const http = require('node:http');

const {HttpError, parseObject, readBody} = require('./http');

const MAX_ANSWER_BYTES = 1 << 20;

function send(config, {method, path, body, withToken = false, timeoutMs = 60_000}) {
  const headers = {};
  if (body) headers['Content-Type'] = 'application/json';
  if (withToken) headers['X-Internal-Token'] = config.token;
  return new Promise((resolve, reject) => {
    const options = {
      host: config.workerHost,
      port: config.workerPort,
      agent: false,
      signal: AbortSignal.timeout(timeoutMs),
      method,
      path,
      headers,
    };
    http.request(options, resolve).on('error', reject).end(body);
  });
}

// Resolves to the worker's answer. Its refusal is thrown with its own status and text.
async function callWorker(config, call) {
  let status, answer;
  try {
    const response = await send(config, call);
    status = response.statusCode;
    answer = parseObject(await readBody(response, MAX_ANSWER_BYTES));
  } catch (err) {
    throw new HttpError(502, `the worker did not answer (${err.code ?? err.message})`);
  }
  if (status === 200 && answer) return answer;
  throw new HttpError(
      status >= 400 ? status : 502,
      answer?.error ?? answer?.detail ?? `the worker gave an unreadable answer (HTTP ${status})`);
}

module.exports = {callWorker};
