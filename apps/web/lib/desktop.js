// What the desktop shell asks of the dashboard: the interface language, the queue, and the sign-in of its
// window by a one-time ticket.
'use strict';

const crypto = require('node:crypto');

const {HttpError, badRequest, readObject} = require('./http');

// The shell signs "<label> <seconds>" with INTERNAL_API_TOKEN; the label binds the MAC to this use.
const TICKET_LABEL = 'quorvantelisk-desktop-signin-v1';
const TICKET_SKEW_S = 60;
const LANGUAGES = new Set(['', 'en', 'es', 'pt-BR', 'ru', 'de', 'ja', 'ko', 'zh-CN', 'ar-AE']);

// Tickets seen within their window, so that each is taken once; and the sessions they opened.
const usedTickets = new Map();
const sessions = new Set();

// Only what the shell reads: the other settings are the operator's business.
async function getSettings({db}) {
  const [row] = await db.transaction((query) => query("SELECT value FROM settings WHERE key = 'ui_language'"));
  return {ui_language: typeof row?.value === 'string' ? row.value : ''};
}

async function putSetting({db, request}) {
  const {key, value} = await readObject(request);
  if (key !== 'ui_language') throw badRequest('only ui_language can be set here');
  if (typeof value !== 'string' || !LANGUAGES.has(value)) throw badRequest('value is not a supported language');
  await db.transaction((query) => query(
      `INSERT INTO settings (key, value, updated_at) VALUES ($1, $2, NOW())
       ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value, updated_at = NOW()`,
      key, JSON.stringify(value)));
  return {key, value};
}

// The queue's pause flag is the worker's own row, which its claims read; it counts as set in the forms the
// worker reads as set: true, a number other than 0, or the text "true" or "1".
const PAUSED = `COALESCE((SELECT CASE jsonb_typeof(value)
                                    WHEN 'boolean' THEN value = 'true'::jsonb
                                    WHEN 'number' THEN (value #>> '{}')::numeric <> 0
                                    WHEN 'string' THEN lower(btrim(btrim(value #>> '{}'), '"')) IN ('true', '1')
                                    ELSE false END
                         FROM worker_state WHERE key = 'paused'), false)`;

const QUEUE_CHANNEL = 'ch_pgqueuer';
const QUEUE_CHANGED = JSON.stringify(
    {channel: QUEUE_CHANNEL, operation: 'update', table: 'worker_state', type: 'table_changed_event'});

async function queueState(db) {
  const [row] = await db.transaction((query) => query(
      `SELECT (SELECT count(*) FROM tasks WHERE status = 'running')::int AS active, ${PAUSED} AS paused`));
  return {active: row.active, paused: row.paused};
}

const getQueue = ({db}) => queueState(db);

async function pauseQueue({db, request}) {
  const {action} = await readObject(request);
  if (action !== 'pause' && action !== 'resume') throw badRequest('action must be "pause" or "resume"');
  const paused = action === 'pause';
  await db.transaction(async (query) => {
    await query(
        `INSERT INTO worker_state (key, value, updated_at) VALUES ('paused', $1, NOW())
         ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value, updated_at = NOW()`,
        JSON.stringify(paused));
    // The workers claim what waited at once, not at their next poll; the notice goes out with the commit.
    if (!paused) await query('SELECT pg_notify($1, $2)', QUEUE_CHANNEL, QUEUE_CHANGED);
  });
  return {paused};
}

function validTicket(ticket, token, now) {
  const parts = /^(\d{1,12})\.([0-9a-f]{64})$/.exec(ticket ?? '');
  if (!parts) return false;
  const seconds = Number(parts[1]);
  if (Math.abs(now - seconds) > TICKET_SKEW_S) return false;
  const expected = crypto.createHmac('sha256', token).update(`${TICKET_LABEL} ${parts[1]}`).digest();
  if (!crypto.timingSafeEqual(expected, Buffer.from(parts[2], 'hex'))) return false;
  for (const [seen, at] of usedTickets) {
    if (Math.abs(now - at) > TICKET_SKEW_S) usedTickets.delete(seen);
  }
  if (usedTickets.has(ticket)) return false;
  usedTickets.set(ticket, seconds);
  return true;
}

// Only a path of this server: "//host" and "/\host" would lead the window elsewhere.
function ownPath(next) {
  return typeof next === 'string' && /^\/(?![/\\])/.test(next) ? next : '/';
}

async function signInDesktop({config, query, response}) {
  if (!validTicket(query.get('ticket'), config.token, Math.floor(Date.now() / 1000))) {
    throw new HttpError(401, 'the sign-in ticket is missing, expired, used or wrong');
  }
  const session = crypto.randomBytes(32).toString('hex');
  sessions.add(session);
  // Its log shows that the shell's window came in by its ticket.
  console.log('signed in the desktop window');
  response.writeHead(302, {
    'Location': ownPath(query.get('next')),
    'Set-Cookie': `quorvantelisk_session=${session}; HttpOnly; SameSite=Strict; Path=/`,
    'Cache-Control': 'no-store',
  });
  response.end();
}

// Whether the request comes from a window that signed in by its ticket.
function signedIn(request) {
  const cookies = (request.headers.cookie ?? '').split(';').map((part) => part.trim());
  return cookies.some((cookie) => cookie.startsWith('quorvantelisk_session=') &&
                                  sessions.has(cookie.slice('quorvantelisk_session='.length)));
}

module.exports = {TICKET_LABEL, getQueue, getSettings, pauseQueue, putSetting, queueState, signInDesktop, signedIn};
