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

// Under the desktop shell the token may live only in the secrets store, which the admin tool beside the
// worker reads. Empty when there is no such tool or it has no token.
function tokenFromSecretsStore(env) {
  if (env.QUORVANTELISK_DESKTOP !== '1' || !env.QUORVANTELISK_WORKER_BIN) return '';
  const admin = path.join(path.dirname(env.QUORVANTELISK_WORKER_BIN),
                          `quorvantelisk-admin${process.platform === 'win32' ? '.exe' : ''}`);
  const run = spawnSync(admin, ['vault', 'get', 'global/INTERNAL_API_TOKEN', '--reveal'],
                        {env, encoding: 'utf8', timeout: 30000, stdio: ['ignore', 'pipe', 'ignore'], windowsHide: true});
  if (run.status !== 0 || typeof run.stdout !== 'string') return '';
  return run.stdout.split('\n', 1)[0].trim();
}

// Throws when a setting is malformed or the token is missing. An empty databaseUrl means none.
function loadConfig(env) {
  const root = env.QUORVANTELISK_ROOT || process.cwd();
  const envFile = env.QUORVANTELISK_ENV_FILE || path.join(root, '.env');
  const fromFile = readEnvFile(envFile);
  const lookup = (key) => env[key] || fromFile[key] || '';

  const token = lookup('INTERNAL_API_TOKEN').trim() || tokenFromSecretsStore(env);
  if (!token) throw new Error(`INTERNAL_API_TOKEN is set neither in the environment nor in ${envFile}`);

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
