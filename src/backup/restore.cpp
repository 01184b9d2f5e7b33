/*
 * Replaces the configured database with the contents of a dump, then migrates it and re-seals its
 * secrets. RestoreDatabase does its refusing first, over settings, reachability, versions and
 * tools, so that the database is not touched before then. Replay runs pg_restore and psql as two
 * children and passes the SQL from one to the other, inside a transaction whose COMMIT it writes
 * itself. Migration and RewrapRows come after that commit as steps of their own, so a failure
 * there does not undo the replay.
 */
#include "backup/restore.h"

#include <memory>
#include <optional>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "backup/folders.h"
#include "backup/pgtools.h"
#include "base/text.h"
#include "platform/config/config.h"
#include "platform/migrate/migrate.h"
#include "platform/proc/child.h"
#include "platform/proc/tail_buffer.h"
#include "platform/version/version.h"

namespace qv::backup {
namespace {

// Limits the stderr text quoted in an error. Replay's buffers keep four times as much, so trimming
// white space still leaves enough to quote.
constexpr size_t kStderrTail = 800;

// Drops what the dump recreates, leaving extensions (pgvector among them) and their objects alone. It runs in
// the replay's own transaction, so a failed replay brings everything back.
constexpr std::string_view kCleanupScript = R"sql(SET lock_timeout = '60s';
SET client_min_messages = warning;
DO $cleanup$
DECLARE
  statements text[] := '{}';
  statement text;
  r record;
BEGIN
  FOR r IN
    SELECT c.relname, c.relkind FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
    WHERE n.nspname = 'public' AND c.relkind IN ('r', 'p', 'v', 'm', 'S', 'f')
      AND NOT c.relispartition
      AND NOT EXISTS (SELECT 1 FROM pg_inherits i WHERE i.inhrelid = c.oid)
      AND NOT EXISTS (SELECT 1 FROM pg_depend d
                      WHERE d.classid = 'pg_class'::regclass AND d.objid = c.oid AND d.deptype = 'e')
      AND NOT (c.relkind = 'S' AND EXISTS (SELECT 1 FROM pg_depend d
                      WHERE d.classid = 'pg_class'::regclass AND d.objid = c.oid AND d.deptype IN ('a', 'i')))
    ORDER BY CASE c.relkind WHEN 'v' THEN 0 WHEN 'm' THEN 1 WHEN 'S' THEN 3 ELSE 2 END, c.relname
  LOOP
    statements := statements || format('DROP %s IF EXISTS public.%I CASCADE',
      CASE r.relkind WHEN 'v' THEN 'VIEW' WHEN 'm' THEN 'MATERIALIZED VIEW' WHEN 'S' THEN 'SEQUENCE'
                     WHEN 'f' THEN 'FOREIGN TABLE' ELSE 'TABLE' END, r.relname);
  END LOOP;
  FOR r IN
    SELECT format('%I.%I(%s)', n.nspname, p.proname, pg_get_function_identity_arguments(p.oid)) AS signature,
           p.prokind
    FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace
    WHERE n.nspname = 'public'
      AND NOT EXISTS (SELECT 1 FROM pg_depend d
                      WHERE d.classid = 'pg_proc'::regclass AND d.objid = p.oid AND d.deptype = 'e')
  LOOP
    statements := statements || format('DROP %s IF EXISTS %s CASCADE',
      CASE r.prokind WHEN 'p' THEN 'PROCEDURE' WHEN 'a' THEN 'AGGREGATE' ELSE 'FUNCTION' END, r.signature);
  END LOOP;
  FOR r IN
    SELECT t.typname FROM pg_type t JOIN pg_namespace n ON n.oid = t.typnamespace
    WHERE n.nspname = 'public' AND t.typtype IN ('e', 'd', 'c', 'r')
      AND (t.typrelid = 0 OR (SELECT c.relkind FROM pg_class c WHERE c.oid = t.typrelid) = 'c')
      AND NOT EXISTS (SELECT 1 FROM pg_depend d
                      WHERE d.classid = 'pg_type'::regclass AND d.objid = t.oid AND d.deptype = 'e')
  LOOP
    statements := statements || format('DROP TYPE IF EXISTS public.%I CASCADE', r.typname);
  END LOOP;
  FOREACH statement IN ARRAY statements LOOP
    EXECUTE statement;
  END LOOP;
END
$cleanup$;)sql";

std::string ExitText(int code) { return code < 0 ? "killed" : fmt::format("exit status {}", code); }

// Trims before cutting, so that trailing newlines do not use up the limit, and keeps the end of
// the text, where the last error stands. The result reads like "psql: exit status 3: ERROR: ...".
Error ChildFailure(std::string_view program, int code, std::string_view stderr_text) {
  return Errorf("{}: {}: {}", program, ExitText(code), Tail(Trim(stderr_text), kStderrTail));
}

// pg_restore's output is relayed to psql through this process inside one transaction, which this process
// opens before the clean-up and commits only once pg_restore has finished well. Otherwise psql is killed, or
// meets the end of its input with the transaction still open, and the server rolls it back: a damaged dump
// or a restore that is killed half-way must never commit an emptied or half-filled database. psql's own
// single transaction would commit at the end of its input, which is also where a killed relay leaves it.
Status Replay(const Context& ctx, const PGTools& tools, const proc::Env& env, std::string_view dump) {
  const proc::RunOptions options{.Env = env, .EndsWithParent = true};
  // With "--file -" pg_restore connects to no database and writes the dump as SQL to its stdout.
  // Owners and grants are left out because the roles they name may not exist on this host.
  const proc::Argv restore_argv = {tools.Bin("pg_restore"), "--no-owner", "--no-privileges",
                                   "--no-comments",         "--file",     "-",
                                   std::string(dump)};
  // -X keeps a user's psqlrc from changing the session. ON_ERROR_STOP makes psql exit at the first
  // error instead of reading on through a transaction that is already aborted.
  const proc::Argv psql_argv = {tools.Bin("psql"), "-X", "-q", "-v", "ON_ERROR_STOP=1", "-f", "-"};
  std::unique_ptr<os::Process> restore = TRY(proc::internal::StartChild(ctx, restore_argv, options, {}));
  Result<std::unique_ptr<os::Process>> started_psql =
      proc::internal::StartChild(ctx, psql_argv, options, {.Stdin = true});
  if (!started_psql) {
    // pg_restore is already running by now, so it has to be ended and reaped before leaving.
    restore->Kill();
    restore->Reap();
    return started_psql.error();
  }
  os::Process& psql = **started_psql;
  // The clean-up goes in ahead of any of the dump, so drops and re-creation share one transaction.
  // A failed write is noted rather than returned, so that both children are still ended below and
  // psql's stderr can be reported.
  bool psql_gone = !psql.Write(fmt::format("BEGIN;\n{}\n", kCleanupScript));

  proc::TailBuffer psql_errors(4 * kStderrTail);
  int psql_exit = 0;
  // psql's output has to be drained while this thread feeds its input. If its stderr pipe filled
  // up, psql would stop reading and both sides would wait for each other. psql_exit and
  // psql_errors are filled on that thread and read here only after the join.
  std::jthread psql_watch([&] {
    psql_exit =
        proc::internal::Supervise(ctx, psql, {}, [&](std::string_view stream, std::string_view bytes) {
          if (stream == proc::kStderr) psql_errors.Write(bytes);
        });
  });

  proc::TailBuffer restore_errors(4 * kStderrTail);
  if (psql_gone) restore->Kill();
  {
    // Next is called without a time limit, so a cancelled context ends the loop by killing
    // pg_restore. The block confines the callback to the loop, ahead of the Reap.
    const auto kill_when_done = ctx.OnDone([&] { restore->Kill(); });
    for (bool finished = false; !finished;) {
      const os::ProcessEvent event = restore->Next(std::nullopt);
      switch (event.What) {
        case os::ProcessEvent::Kind::kStdout:
          // Once psql has gone, further output is read and dropped until the end of pg_restore is
          // reported.
          if (!psql_gone && !psql.Write(event.Data)) {
            psql_gone = true;  // It stopped at an error of its own; the rest is of no use.
            restore->Kill();
          }
          break;
        case os::ProcessEvent::Kind::kStderr:
          restore_errors.Write(event.Data);
          break;
        case os::ProcessEvent::Kind::kFinished:
        case os::ProcessEvent::Kind::kTimedOut:
          finished = true;
          break;
        // The exit alone does not end the loop, so output reported after it is still relayed.
        case os::ProcessEvent::Kind::kExited:
        case os::ProcessEvent::Kind::kInterrupted:
          break;
      }
    }
  }
  const int restore_exit = restore->Reap();
  // All three are needed before a commit: pg_restore's own word that it finished well, a psql that
  // took every write, and no cancellation.
  bool restored = restore_exit == 0 && !psql_gone && !ctx.Done();
  // The one place that commits. The leading newline keeps COMMIT off the end of an unfinished last
  // line.
  if (restored && !psql.Write("\nCOMMIT;\n")) psql_gone = restored = false;
  // Closing the input lets psql finish the commit and exit by itself. In the other case it is
  // killed with the transaction open. Either has to happen before the join, which would otherwise
  // wait on a psql that is waiting for input.
  restored ? psql.CloseStdin() : psql.Kill();
  psql_watch.join();

  // Cancellation is reported first, since the kills it causes would otherwise look like failures
  // of the children.
  TRY(ctx.Check());
  // psql is looked at before pg_restore because pg_restore is killed when psql stops. If a CREATE
  // TABLE fails, psql exits, the next write to it fails and pg_restore is killed; the error then
  // names psql, where the cause lies. Without a full restore psql's exit code counts for nothing,
  // as it was killed here.
  if (psql_gone || (restored && psql_exit != 0)) return ChildFailure("psql", psql_exit, psql_errors.Bytes());
  if (restore_exit != 0) return ChildFailure("pg_restore", restore_exit, restore_errors.Bytes());
  return {};
}

// Other sessions of the same user may hold locks that the clean-up's DROP statements need. The
// outcome is ignored: for sessions that remain, the clean-up's lock_timeout of 60 seconds limits
// each wait for a lock.
void EndOtherSessions(const Context& ctx, db::Pool& pool) {
  pool.Exec(ctx, R"(
      SELECT pg_terminate_backend(pid) FROM pg_stat_activity
      WHERE datname = current_database() AND pid <> pg_backend_pid() AND usename = current_user)")
      .Ignore();
}

}  // namespace

Status CheckCompatibility(int64_t server_major, bool force, const Manifest& manifest) {
  const int64_t backup_major = manifest.Postgres.Major;
  // A major of zero counts as unknown and skips the check. A dump from 17 is refused on a server
  // running 16, while one from 16 passes on 17.
  if (backup_major > 0 && server_major > 0 && server_major < backup_major) {
    return Errorf(
        "this backup was dumped from PostgreSQL {}; this server runs {} — restore onto PostgreSQL {} or "
        "newer",
        backup_major, server_major, backup_major);
  }
  const int64_t backup_build = manifest.App.Build;
  const int64_t this_build = version::Current().Build;
  // Here too zero is unknown: without a build number on both sides the backup is let through.
  if (backup_build > 0 && this_build > 0 && this_build < backup_build && !force) {
    return Errorf(
        "this backup comes from build {}, newer than this build ({}) — update first, or restore with force",
        backup_build, this_build);
  }
  return {};
}

Result<std::string> RestoreDatabase(const Context& ctx, std::string_view dump, bool force,
                                    const vault::Keyring& backup_keys, const vault::Keyring& host_keys,
                                    const logging::Logger& log, const Manifest& manifest) {
  const std::shared_ptr<const config::Settings> settings = config::Current();
  const std::string url = config::NormalizeDatabaseURL(settings->DatabaseURL);
  if (url.empty()) return Error("DATABASE_URL is not set on this host — set up its database first");
  const std::unique_ptr<db::Pool> pool = TRY(db::NewPool(*settings));
  Result<int64_t> version = ServerVersionNum(ctx, *pool);
  if (!version) return Errorf("database unreachable: {}", version.error());
  // The server's number holds the major version above the last four digits: 160004 gives 16.
  const int major = static_cast<int>(*version / 10000);
  TRY(CheckCompatibility(major, force, manifest));
  const PGTools tools = TRY(FindPGTools(ctx, major, {"pg_restore", "psql"}));
  // Built before any session is ended, so a URL that does not parse fails with nothing disturbed.
  const proc::Env env = TRY(PGEnv(url));

  EndOtherSessions(ctx, *pool);
  log.Info("restore: replacing database", {{"pg_restore", tools.Bin("pg_restore")}});
  TRY(Replay(ctx, tools, env, dump));

  std::string detail = fmt::format("replaced from a PostgreSQL {} dump", manifest.Postgres.Major);
  if (manifest.MemoryExcluded)
    detail += " (without repositories memory — reindex repositories to rebuild it)";
  // The replay is committed by now, so a failure carries its own error kind, which tells callers
  // that the database already holds the backup.
  if (Status migrated = migrate::Up(ctx, *pool, migrate::Files(), log); !migrated) {
    return Errorf("{}: {}", Error(kErrRestoredNotMigrated), migrated.error());
  }
  detail += "; schema migrated";
  Result<Rewrapped> rewrapped = RewrapRows(ctx, *pool, backup_keys, host_keys);
  // A failed re-seal does not fail the restore. It is only told in the returned text.
  if (!rewrapped) {
    detail += "; re-sealing secrets failed: " + rewrapped.error().Message();
  } else if (rewrapped->Resealed > 0 || rewrapped->Unreadable > 0) {
    detail += fmt::format("; {} secret(s) re-sealed under this host's key", rewrapped->Resealed);
    if (rewrapped->Unreadable > 0)
      detail += fmt::format(", {} unreadable with the backup's key", rewrapped->Unreadable);
  }
  return detail;
}

Result<Rewrapped> RewrapRows(const Context& ctx, db::Pool& pool, const vault::Keyring& backup_keys,
                             const vault::Keyring& host_keys) {
  Rewrapped counts;
  // Without a host key there is nothing to seal with, so both counts come back as zero.
  if (host_keys.NotConfigured()) return counts;
  db::Tx tx = TRY(pool.Begin(ctx));
  using Row = std::tuple<std::string, std::string, int64_t>;
  // The rows are read into memory first, so the updates below do not run in the middle of a result
  // from the same transaction.
  const std::vector<Row> rows = TRY(
      tx.Query<Row>(ctx, "SELECT ref::text, value_enc, key_version::bigint FROM vault_secrets ORDER BY ref"));
  for (const auto& [ref, sealed, version] : rows) {
    // The host's keyring goes first. With the host at version 3, a row it opens at 3 is left
    // alone, one it opens at 2 is sealed again under 3, and one it cannot open is tried with the
    // backup's keyring.
    Result<std::string> plain = host_keys.Open(ref, sealed, version);
    if (plain && version == host_keys.Version()) continue;
    if (!plain) plain = backup_keys.Open(ref, sealed, version);
    if (!plain) {
      ++counts.Unreadable;
      continue;
    }
    // An error here or in the update returns before the commit, so the rows already handled are
    // not committed either.
    const vault::Sealed resealed = TRY(host_keys.Seal(ref, *plain));
    TRY(tx.Exec(ctx, "UPDATE vault_secrets SET value_enc = $1, key_version = $2 WHERE ref = $3",
                resealed.Envelope, resealed.KeyVersion, ref));
    ++counts.Resealed;
  }
  TRY(tx.Commit(ctx));
  return counts;
}

}  // namespace qv::backup
