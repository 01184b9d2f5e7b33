/*
 * Applies SQL files to a PostgreSQL database and records their digests in the table
 * schema_migrations. Up first creates the ledger, then reads it once, and then applies in name
 * order the files whose digest differs from the recorded one. An advisory lock, held until its
 * transaction ends, makes processes take turns. Since the ledger is not read again under that
 * lock, two processes that start together may both run a file, so the files must bear being run
 * again. Pending and Ahead compare the same ledger with the files without changing anything.
 */
#include "platform/migrate/migrate.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <utility>

#include "base/collections.h"
#include "base/crypto.h"

namespace qv::migrate {
namespace {

// Eight attempts have seven waits between them: 2, 4, 8, 16, 30, 30 and 30 seconds, two minutes in
// all.
constexpr int kMaxAttempts = 8;
constexpr Duration kFirstWait = 2s;
constexpr Duration kLongestWait = 30s;
// Processes exclude one another only while they use the same key, so a build with another key
// would no longer wait for older ones.
constexpr int64_t kLockKey = 1835624306;  // "migr"

// Digests by file name; empty in a row that is older than the digests.
using Ledger = std::map<std::string, std::string, std::less<>>;

std::vector<EmbeddedFile> SqlFiles(std::span<const EmbeddedFile> files) {
  std::vector<EmbeddedFile> sql;
  std::ranges::copy_if(files, std::back_inserter(sql), [](const EmbeddedFile& file) {
    return file.Name.ends_with(".sql") && !file.Name.contains('/');
  });
  // Names compare as text, so "10.sql" would come before "2.sql"; numbers need leading zeros.
  std::ranges::sort(sql, {}, &EmbeddedFile::Name);
  return sql;
}

std::string FileSum(const EmbeddedFile& file) { return crypto::Sha256Hex(file.Content); }

bool IsCurrent(const Ledger& ledger, const EmbeddedFile& file) {
  const auto row = ledger.find(file.Name);
  // An empty digest equals no real one, so a row without a digest counts as out of date and its
  // file is replayed.
  return row != ledger.end() && row->second == FileSum(file);
}

bool Retryable(const Error& error) {
  if (error.Is(kErrCanceled) || error.Is(kErrDeadlineExceeded)) return false;
  const std::string code = db::SqlState(error);
  constexpr std::string_view kTransient[] = {"55P03", "57P01", "57P03", "40001", "40P01"};
  // An error without an SQLSTATE did not come from the server, as when no connection could be
  // made, and is worth another try.
  return code.empty() || code.starts_with("08") || Contains(kTransient, code);
}

// Under the lock, because of two concurrent CREATE TABLE IF NOT EXISTS one can fail on a duplicate key.
Status CreateLedger(const Context& ctx, db::Pool& pool) {
  db::Tx tx = TRY(pool.Begin(ctx));
  TRY(tx.Exec(ctx, "SELECT pg_advisory_xact_lock($1)", kLockKey));
  TRY(tx.Exec(ctx, R"(
      CREATE TABLE IF NOT EXISTS schema_migrations (
        filename   TEXT PRIMARY KEY,
        applied_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
      );
      ALTER TABLE schema_migrations ADD COLUMN IF NOT EXISTS sha256 TEXT)"));
  return tx.Commit(ctx);
}

Result<Ledger> ReadLedger(const Context& ctx, db::Pool& pool) {
  const auto rows = TRY(pool.Query<std::pair<std::string, std::string>>(
      ctx, "SELECT filename, COALESCE(sha256, '') FROM schema_migrations"));
  return Ledger(rows.begin(), rows.end());
}

Status ApplyFile(const Context& ctx, db::Pool& pool, const EmbeddedFile& file) {
  db::Tx tx = TRY(pool.Begin(ctx).Wrap("begin {}", file.Name));
  TRY(tx.Exec(ctx, "SELECT pg_advisory_xact_lock($1)", kLockKey).Wrap("lock {}", file.Name));
  // The script and its ledger row share one transaction, so a failure leaves neither. A statement
  // that PostgreSQL refuses inside a transaction, such as CREATE INDEX CONCURRENTLY, cannot be
  // used in these files.
  TRY(tx.Exec(ctx, file.Content).Wrap("apply {}", file.Name));
  TRY(tx.Exec(ctx, R"(
          INSERT INTO schema_migrations (filename, sha256) VALUES ($1, $2)
          ON CONFLICT (filename) DO UPDATE SET sha256 = EXCLUDED.sha256, applied_at = NOW())",
              file.Name, FileSum(file))
          .Wrap("record {}", file.Name));
  return tx.Commit(ctx).Wrap("commit {}", file.Name);
}

}  // namespace

Status Up(const Context& ctx, db::Pool& pool, std::span<const EmbeddedFile> files,
          const logging::Logger& log) {
  TRY(WithRetry(ctx, log, "ledger", [&] { return CreateLedger(ctx, pool); }).Wrap("create ledger"));
  const Ledger ledger = TRY(ReadLedger(ctx, pool).Wrap("read ledger"));
  for (const EmbeddedFile& file : SqlFiles(files)) {
    if (IsCurrent(ledger, file)) continue;
    TRY(WithRetry(ctx, log, file.Name, [&] { return ApplyFile(ctx, pool, file); }));
    // The ledger still shows the state before this run, which is what tells a replay from a first
    // application.
    log.Info(ledger.contains(file.Name) ? "migration replayed (content changed)" : "migration applied",
             {{"file", file.Name}});
  }
  return {};
}

std::vector<std::string> Pending(const Context& ctx, db::Pool& pool, std::span<const EmbeddedFile> files) {
  const Ledger ledger = ReadLedger(ctx, pool).value_or(Ledger());
  std::vector<std::string> pending;
  for (const EmbeddedFile& file : SqlFiles(files)) {
    if (!IsCurrent(ledger, file)) pending.emplace_back(file.Name);
  }
  return pending;
}

std::vector<std::string> Ahead(const Context& ctx, db::Pool& pool, std::span<const EmbeddedFile> files) {
  std::vector<std::string> unknown;
  for (const auto& [name, digest] : ReadLedger(ctx, pool).value_or(Ledger())) {
    // Rows without a digest are older than the digests, so they cannot stem from a newer build.
    if (!digest.empty() && std::ranges::count(files, name, &EmbeddedFile::Name) == 0) unknown.push_back(name);
  }
  return unknown;
}

Status Reachable(const Context& ctx, db::Pool& pool, const logging::Logger& log) {
  return WithRetry(ctx, log, "connect", [&] { return pool.Ping(ctx); });
}

Status WithRetry(const Context& ctx, const logging::Logger& log, std::string_view label,
                 const std::function<Status()>& step) {
  Duration wait = kFirstWait;
  for (int attempt = 1;; ++attempt) {
    const Status done = step();
    // The last attempt returns its error at once, without a further wait.
    if (done || !Retryable(done.error()) || attempt == kMaxAttempts) return done;
    log.Warn("migration blocked, retrying",
             {{"file", label}, {"attempt", attempt}, {"in", wait}, {"err", done.error()}});
    // The wait was cut short by the context, so the error tells both what blocked the step and why
    // waiting ended.
    if (!Sleep(ctx, wait)) return Errorf("{} (gave up waiting: {})", done.error(), ctx.Err().Message());
    wait = std::min(2 * wait, kLongestWait);
  }
}

}  // namespace qv::migrate
