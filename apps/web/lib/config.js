// The settings, read as the worker reads them: the environment first, then the .env file.
'use strict';

const {spawnSync} = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

function readEnvFile(file) {
  let text;
  try {
    text = fs.readFileSync(file, 'utf8');
  } catch {
    return {};  // As for the worker, a file that cannot be read sets nothing.
  }
  const values = {};
  for (const line of text.split('\n')) {
    const entry = /^([A-Z_][A-Z0-9_]*)=(.*)/s.exec(line.trim());
    if (entry) values[entry[1]] = entry[2].trim().replace(/^(["'])(.*)\1$/s, '$2');
  }
  return values;
}

function port(lookup, key, fallback) {
  const value = lookup(key) || '0';
  if (!/^\+?\d+$/.test(value) || Number(value) > 65535) {
    throw new Error(`${key}: ${JSON.stringify(value)} is not a port number`);
  }
  return Number(value) || fallback;
}

function databaseUrl(lookup) {
  const url = lookup('DATABASE_URL').replace('postgresql+asyncpg://', 'postgresql://');
  if (url && !/^postgres(ql)?:\/\//.test(url)) {
    throw new Error('DATABASE_URL must be a postgresql:// address');
  }
  if (url || !lookup('PGPASSWORD')) return url;

  const part = (key, fallback) => encodeURIComponent(lookup(key) || fallback);
  const host = lookup('PGHOST').includes(':') ? `[${lookup('PGHOST')}]` : part('PGHOST', '127.0.0.1');
  const query = lookup('PGSSLMODE') && `?sslmode=${part('PGSSLMODE')}`;
  return `postgresql://${part('PGUSER', 'quorvantelisk')}:${part('PGPASSWORD')}` +
         `@${host}:${part('PGPORT', '5432')}/${part('PGDATABASE', 'quorvantelisk')}${query}`;
}

function workerHost(lookup) {
  const host = (lookup('LISTEN_HOST').trim() || lookup('WORKER_HOST').trim()).replace(/^\[|\]$/g, '');
  return ['', '*', '0.0.0.0', '::'].includes(host) ? '127.0.0.1' : host;
}

// The settings that the vault may serve in place of the .env file: what opens the database, and the token.
const SECRET_KEYS = new Set(['DATABASE_URL', 'PGPASSWORD', 'INTERNAL_API_TOKEN']);

// A secret setting read from the secrets store by the admin tool beside the worker, as the worker reads it.
// Empty when there is no such tool or the store does not hold it.
function fromSecretsStore(env, key) {
  if (!env.QUORVANTELISK_WORKER_BIN) return '';
  const admin = path.join(path.dirname(env.QUORVANTELISK_WORKER_BIN),
                          `quorvantelisk-admin${process.platform === 'win32' ? '.exe' : ''}`);
  const run = spawnSync(admin, ['vault', 'get', `global/${key}`, '--reveal'],
                        {env, encoding: 'utf8', timeout: 30000, stdio: ['ignore', 'pipe', 'ignore'], windowsHide: true});
  if (run.status !== 0 || typeof run.stdout !== 'string') return '';
  return run.stdout.split('\n', 1)[0].trim();
}

// Throws when a setting is malformed, the token is missing, or the secrets store does not give what the
// vault moved there. An empty databaseUrl means none.
function loadConfig(env) {
  const root = env.QUORVANTELISK_ROOT || process.cwd();
  const envFile = env.QUORVANTELISK_ENV_FILE || path.join(root, '.env');
  const fromFile = readEnvFile(envFile);
  // Moving a setting into the vault leaves its line in the file, empty. Under the desktop shell the token
  // may live only in the store.
  const moved = (key) => SECRET_KEYS.has(key) && key in fromFile && !fromFile[key].trim() && !env[key];
  const stored = new Map();
  const fromStore = (key) => {
    if (!stored.has(key)) stored.set(key, fromSecretsStore(env, key));
    return stored.get(key);
  };
  const lookup = (key) => env[key] || fromFile[key] || (moved(key) ? fromStore(key) : '');
  const unread = (key) => `${key} is empty in ${envFile}, and the secrets store does not give it ` +
                          `(quorvantelisk-admin vault get global/${key} --reveal)`;

  const underShell = env.QUORVANTELISK_DESKTOP === '1';
  const token = lookup('INTERNAL_API_TOKEN').trim() || (underShell ? fromStore('INTERNAL_API_TOKEN') : '');
  if (!token && moved('INTERNAL_API_TOKEN')) throw new Error(unread('INTERNAL_API_TOKEN'));
  if (!token) throw new Error(`INTERNAL_API_TOKEN is set neither in the environment nor in ${envFile}`);
  // Without it the stand-in would run as if no database were named.
  const database = lookup('DATABASE_URL') ? [] : ['DATABASE_URL', 'PGPASSWORD'];
  for (const key of database.filter(moved)) {
    if (!fromStore(key)) throw new Error(unread(key));
  }

  const installation = `${os.hostname()}\n${path.resolve(root)}`;
  return {
    root,
    token,
    webPort: port(lookup, 'WEB_PORT', 3200),
    workerHost: workerHost(lookup),
    workerPort: port(lookup, 'WORKER_PORT', 8000),
    databaseUrl: databaseUrl(lookup),
    worktreeDir: lookup('WORKTREE_DIR').trim() || path.join(root, 'worktrees'),
    instanceId: crypto.createHash('sha256').update(installation).digest('hex').slice(0, 32),
    instanceLabel: lookup('INSTANCE_NAME').trim() || os.hostname().split('.')[0] || 'quorvantelisk',
  };
}

module.exports = {loadConfig};
