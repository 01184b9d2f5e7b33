// A small stand-in for the dashboard: it files and queues tasks, and hands the worker what reaches
// it from outside. Its one page, at its root, says what runs.
'use strict';

const {createApp} = require('./lib/app');
const {loadConfig} = require('./lib/config');
const {Database} = require('./lib/database');

const HOST = '127.0.0.1';
const STOP_GRACE_MS = 5000;

function fatal(message) {
  console.error(`fatal: ${message}`);
  process.exit(1);
}

function serve(config) {
  const address = `${HOST}:${config.webPort}`;
  const db = new Database(config.databaseUrl);
  const server = createApp(config, db);

  server.on('error', (err) => {
    fatal(err.code === 'EADDRINUSE' ? `${address} is in use; choose another WEB_PORT` : err.message);
  });
  server.listen(config.webPort, HOST, () => console.log(`listening on http://${address}`));

  const stop = () => {
    server.close(() => db.close());
    setTimeout(() => process.exit(0), STOP_GRACE_MS).unref();
  };
  process.once('SIGINT', stop);
  process.once('SIGTERM', stop);
}

try {
  serve(loadConfig(process.env));
} catch (err) {
  fatal(err.message);
}
