// The root page: what runs here, for the desktop window that lands on it and for a browser. The dashboard's
// own pages are not part of this system.
'use strict';

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

const {queueState, signedIn} = require('./desktop');
const {callWorker} = require('./worker');

const PROBE_TIMEOUT_MS = 2000;

const escape = (text) => String(text).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);

// In the desktop window, what the shell notes while the services run (a full disk, a database that does not
// answer) shows on the page too. Elsewhere the shell's bridge is absent and the line stays hidden.
const SHELL_NOTES_SCRIPT = `(function () {
  var row = document.getElementById("shell-notes");
  function show(status) {
    var notes = (status && status.degraded) || [];
    row.hidden = notes.length === 0;
    document.getElementById("shell-notes-text").textContent = notes.join("\\n");
  }
  function start() {
    var shell = window.__QUORVANTELISK__;
    if (!shell || !shell.core || !shell.event) return;
    shell.event.listen("shell://status", function (event) { show(event.payload); }).catch(function () {});
    function poll() { shell.core.invoke("shell_status", {}).then(show, function () {}); }
    poll();
    setInterval(poll, 5000);
  }
  start();
})();`;
const SHELL_NOTES_HASH = crypto.createHash('sha256').update(SHELL_NOTES_SCRIPT).digest('base64');

// The installation's copy of the documents, else those beside this server's source.
function docsFolder(config) {
  const candidates = [path.join(config.root, 'docs'), path.join(__dirname, '..', '..', '..', 'docs')];
  return candidates.find((folder) => fs.existsSync(path.join(folder, 'http-api.md'))) ?? candidates[0];
}

async function workerLine(config) {
  const address = `http://${config.workerHost}:${config.workerPort}`;
  try {
    await callWorker(config, {method: 'GET', path: '/health', timeoutMs: PROBE_TIMEOUT_MS});
    return `runs at ${address}`;
  } catch (err) {
    return `does not answer at ${address} (${err.message})`;
  }
}

async function databaseLine(db) {
  try {
    await db.transaction((query) => query('SELECT 1'));
    return 'reachable';
  } catch (err) {
    return err.message;
  }
}

// Only the signed-in window, or a caller with the token, sees what the queue holds.
async function queueLine(db, allowed) {
  if (!allowed) return 'shown once you are signed in through the desktop window';
  try {
    const {active, paused} = await queueState(db);
    return `${active} task${active === 1 ? '' : 's'} running${paused ? ', paused' : ''}`;
  } catch (err) {
    return err.message;
  }
}

async function home({config, db, request, response, hasToken}) {
  const [worker, database, queue] = await Promise.all([
    workerLine(config), databaseLine(db), queueLine(db, hasToken || signedIn(request)),
  ]);
  const docs = docsFolder(config);
  const page = `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Quorvantelisk</title>
<style>body{font:15px/1.5 system-ui,sans-serif;margin:40px auto;max-width:720px;padding:0 16px}
code{font-family:ui-monospace,monospace}dt{font-weight:600}dd{margin:0 0 10px}</style></head>
<body>
<h1>Quorvantelisk</h1>
<p>What runs on this machine:</p>
<dl>
<dt>Worker</dt><dd>${escape(worker)}</dd>
<dt>Database</dt><dd>${escape(database)}</dd>
<dt>Queue</dt><dd>${escape(queue)}</dd>
<div id="shell-notes" hidden><dt>Desktop</dt><dd id="shell-notes-text" style="white-space:pre-line"></dd></div>
</dl>
<p>The dashboard's pages are not part of this system: this server is the small stand-in that files and queues
tasks for the worker.</p>
<p>The worker's HTTP API answers at <code>${escape(`http://${config.workerHost}:${config.workerPort}/internal/`)}</code>,
and this server's routes under <code>/api/</code>. The documents are in <code>${escape(docs)}</code>:
<code>http-api.md</code> lists the routes and <code>configuration.md</code> the settings.</p>
<script>${SHELL_NOTES_SCRIPT}</script>
</body></html>
`;
  response.writeHead(200, {
    'Content-Type': 'text/html; charset=utf-8',
    'Cache-Control': 'no-store',
    'X-Content-Type-Options': 'nosniff',
    'Content-Security-Policy': `default-src 'none'; style-src 'unsafe-inline'; script-src 'sha256-${SHELL_NOTES_HASH}'`,
  });
  response.end(page);
}

module.exports = {home};
