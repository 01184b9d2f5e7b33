// The route table, and what every request passes through.
'use strict';

const crypto = require('node:crypto');
const http = require('node:http');

const {introspect, patch, rpc} = require('./a2a');
const {createIdea, createTemplate, messageAsOperator} = require('./backlog');
const {getQueue, getSettings, pauseQueue, putSetting, signInDesktop} = require('./desktop');
const {home} = require('./home');
const {HttpError, writeJson} = require('./http');
const {crewIdentity, crewTelegram, oauthCallback, version} = require('./relay');
const {createRepo} = require('./repos');
const {cancelTask, createTask, enqueueTask} = require('./tasks');

// Every route needs the token unless it is `open`. A handler resolves to the answer's body.
const ROUTES = [
  // What runs here; the queue only for the signed-in window or the token's holder.
  {method: 'GET', path: /^\/$/, handle: home, open: true, raw: true},
  {method: 'GET', path: /^\/api\/version$/, handle: version, open: true},
  {method: 'POST', path: /^\/api\/repos$/, handle: createRepo, status: 201},
  {method: 'POST', path: /^\/api\/tasks$/, handle: createTask, status: 201},
  {method: 'POST', path: /^\/api\/tasks\/(?<id>[^/]+)\/enqueue$/, handle: enqueueTask},
  {method: 'POST', path: /^\/api\/tasks\/(?<id>[^/]+)\/cancel$/, handle: cancelTask},
  {method: 'POST', path: /^\/api\/templates$/, handle: createTemplate},
  {method: 'POST', path: /^\/api\/ideas$/, handle: createIdea},
  {method: 'POST', path: /^\/api\/kelm\/tasks\/(?<id>[^/]+)\/messages\/as-operator$/, handle: messageAsOperator},
  {method: 'GET', path: /^\/api\/crew\/identity$/, handle: crewIdentity, open: true},
  // These two carry their own proof, which the worker checks.
  {method: 'POST', path: /^\/api\/crew\/telegram$/, handle: crewTelegram, open: true},
  {method: 'GET', path: /^\/api\/mcp-servers\/oauth\/callback$/, handle: oauthCallback, open: true},
  // The A2A gateway checks its peers' own tokens, and writes its answers itself.
  {method: 'GET', path: /^\/api\/kelm\/a2a\/introspect$/, handle: introspect, open: true},
  {method: 'POST', path: /^\/api\/kelm\/a2a$/, handle: rpc, open: true, raw: true},
  {method: 'GET', path: /^\/api\/kelm\/a2a\/tasks\/(?<key>[^/]+)\/patch$/, handle: patch, open: true, raw: true},
  // The desktop shell's: its tray and its window.
  {method: 'GET', path: /^\/api\/settings$/, handle: getSettings},
  {method: 'PUT', path: /^\/api\/settings$/, handle: putSetting},
  {method: 'GET', path: /^\/api\/queue$/, handle: getQueue},
  {method: 'POST', path: /^\/api\/queue\/pause$/, handle: pauseQueue},
  // The ticket is its own proof of the token.
  {method: 'GET', path: /^\/api\/auth\/desktop$/, handle: signInDesktop, open: true, raw: true},
];

// Digests have one length, so the comparison does not tell the token's either.
function hasToken(request, token) {
  const digest = (text) => crypto.createHash('sha256').update(text).digest();
  return crypto.timingSafeEqual(digest(request.headers['x-internal-token'] ?? ''), digest(token));
}

async function dispatch(config, db, request, response) {
  const [path] = request.url.split('?', 1);
  try {
    const routes = ROUTES.filter((candidate) => candidate.path.test(path));
    if (routes.length === 0) throw new HttpError(404, 'there is no such route');
    const route = routes.find((candidate) => candidate.method === request.method);
    if (!route) {
      const methods = routes.map((candidate) => candidate.method).join(', ');
      response.setHeader('Allow', methods);
      throw new HttpError(405, `this route takes only ${methods}`);
    }
    const withToken = hasToken(request, config.token);
    if (!route.open && !withToken) {
      throw new HttpError(401, 'the X-Internal-Token header is missing or wrong');
    }
    const params = route.path.exec(path).groups;
    const query = new URLSearchParams(request.url.slice(path.length));
    const answer = await route.handle({config, db, request, response, params, query, hasToken: withToken});
    if (!route.raw) writeJson(response, route.status ?? 200, answer);
  } catch (err) {
    if (response.headersSent) return response.destroy();
    if (err instanceof HttpError) return writeJson(response, err.status, {error: err.message});
    // Without the query, which may hold a sign-in code.
    console.error(`${request.method} ${path} failed: ${err.stack}`);
    writeJson(response, 500, {error: "the request failed; the server's log says why"});
  }
}

// Returns a server that is not listening yet.
function createApp(config, db) {
  return http.createServer((request, response) => dispatch(config, db, request, response));
}

module.exports = {ROUTES, createApp};
