// The connection to the worker's database. The schema is the worker's to make.
'use strict';

const pg = require('pg');

const {HttpError, badRequest} = require('./http');

const CONNECT_TIMEOUT_MS = 10_000;

// Gives sslmode the meaning it has for the worker. The driver cannot fall back from one kind of
// connection to the other, so the two modes that permit a plain connection get one.
function driverUrl(url) {
  const settled = url.replace(/([?&]sslmode=)(allow|prefer)\b/, '$1disable');
  return `${settled}${url.includes('?') ? '&' : '?'}uselibpqcompat=true`;
}

// Turns what the database says about a caller's values into a refusal.
function explain(err) {
  if (!(err instanceof pg.DatabaseError)) return err;
  const column = /^Key \((\w+)\)/.exec(err.detail)?.[1] ?? 'a field';
  if (err.code === '23503') return badRequest(`${column} names something that does not exist`);
  if (err.code === '42P01') return new HttpError(503, 'the database has not been migrated yet');
  return err.code.startsWith('22') ? badRequest(`a value cannot be stored: ${err.message}`) : err;
}

class Database {
  #pool;

  // With an empty `url`, every transaction is refused with 503.
  constructor(url) {
    if (!url) return;
    this.#pool = new pg.Pool({
      connectionString: driverUrl(url),
      connectionTimeoutMillis: CONNECT_TIMEOUT_MS,
    });
    // Unheard, a broken connection would end the process. A query in flight fails by itself.
    this.#pool.on('connect', (client) => client.on('error', () => {}));
    this.#pool.on('error', (err) => console.error(`database connection lost: ${err.message}`));
  }

  // Commits what `work` did, or none of it if it throws. `work` is handed a function
  // (sql, ...values) that resolves to the statement's rows.
  async transaction(work) {
    const client = await this.#connect();
    let broken = false;
    try {
      await client.query('BEGIN');
      const result = await work(async (sql, ...values) => (await client.query(sql, values)).rows);
      await client.query('COMMIT');
      return result;
    } catch (err) {
      await client.query('ROLLBACK').catch(() => (broken = true));
      throw explain(err);
    } finally {
      client.release(broken);
    }
  }

  async close() {
    await this.#pool?.end();
  }

  async #connect() {
    if (!this.#pool) throw new HttpError(503, 'no database is configured');
    try {
      return await this.#pool.connect();
    } catch (err) {
      console.error(`could not connect to the database: ${err.message || err.code}`);
      throw new HttpError(503, 'the database cannot be reached');
    }
  }
}

// Resolves to the new row's id, or to undefined when a unique value is taken. The keys of `row`
// become SQL, so they must come from a field table.
async function insert(query, table, row) {
  const columns = Object.keys(row);
  const [inserted] = await query(
      `INSERT INTO ${table} (${columns.join(', ')})
       VALUES (${columns.map((_, i) => `$${i + 1}`).join(', ')})
       ON CONFLICT DO NOTHING RETURNING id`,
      ...Object.values(row));
  return inserted?.id;
}

module.exports = {Database, insert};
