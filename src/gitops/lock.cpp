/*
 * Serializes git work on a repository through PostgreSQL advisory locks, which belong to the
 * database session that took them. So the connection that took a lock travels inside the Hold, and
 * the release runs on that same connection. Both kinds of lock hash the same key and exclude each
 * other; they differ in how they wait.
 */
#include "gitops/lock.h"

#include <memory>
#include <string>
#include <utility>

#include "platform/db/db.h"

namespace qv::gitops {
namespace {

constexpr Duration kUnlockTimeout = 10s;
constexpr Duration kPolledUnlockTimeout = 5s;
constexpr Duration kPollInterval = 100ms;

void Unlock(const Context& ctx, db::Conn& conn, std::string_view repo_name, const logging::Logger& log) {
  const auto unlocked =
      conn.Exec(ctx, "SELECT pg_advisory_unlock(hashtext('quorvantelisk:git:' || $1))", repo_name);
  if (unlocked) return;
  log.Error("could not release git advisory lock — closing its connection",
            {{"repo", repo_name}, {"err", unlocked.error()}});
  // Ending the session frees the lock. Back in the pool, the connection could go on holding it
  // while idle.
  conn.Discard();
}

Hold Holding(const Context& ctx, db::Conn conn, std::string_view repo_name, logging::Logger log,
             Duration unlock_timeout) {
  // The detached context lets a release work after the task was cancelled. The timeout is applied
  // inside the lambda, so it counts from the release and not from the time the lock was taken.
  return Hold([lasting = ctx.Detached(), held = std::make_shared<db::Conn>(std::move(conn)),
               name = std::string(repo_name), log = std::move(log),
               unlock_timeout] { Unlock(lasting.WithTimeout(unlock_timeout), *held, name, log); });
}

}  // namespace

RepoLock GitAdvisoryLock(db::Pool& pool, logging::Logger log) {
  return [&pool, log = std::move(log)](const Context& ctx, std::string_view repo_name) -> Result<Hold> {
    db::Conn conn = TRY(pool.Acquire(ctx).Wrap("acquire connection for git lock"));
    const auto locked =
        conn.Exec(ctx, "SELECT pg_advisory_lock(hashtext('quorvantelisk:git:' || $1))", repo_name);
    if (!locked) {
      // The lock may have been granted just as the wait was given up.
      conn.Discard();
      return locked.error().Wrap("acquire git advisory lock");
    }
    return Holding(ctx, std::move(conn), repo_name, log, kUnlockTimeout);
  };
}

// A polling waiter has no place in the database's queue, so one that waits in pg_advisory_lock can
// get the lock first.
RepoLock PolledGitAdvisoryLock(db::Pool& pool, logging::Logger log) {
  return [&pool, log = std::move(log)](const Context& ctx, std::string_view repo_name) -> Result<Hold> {
    for (;;) {
      {
        db::Conn conn = TRY(pool.Acquire(ctx).Wrap("acquire connection for git lock"));
        const Result<bool> locked = conn.QueryOne<bool>(
            ctx, "SELECT pg_try_advisory_lock(hashtext('quorvantelisk:git:' || $1))", repo_name);
        // An error is not the same as an answer of false: it ends the wait, while false leads to
        // another try.
        if (!locked) {
          conn.Discard();
          return locked.error().Wrap("acquire git advisory lock");
        }
        if (*locked) return Holding(ctx, std::move(conn), repo_name, log, kPolledUnlockTimeout);
      }
      // The connection is back in the pool for the wait.
      if (!Sleep(ctx, kPollInterval)) return ctx.Err();
    }
  };
}

}  // namespace qv::gitops
