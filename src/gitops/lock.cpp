#include "gitops/lock.h"

#include <memory>
#include <string>
#include <utility>

#include "platform/db/db.h"

namespace qv::gitops {
namespace {

constexpr Duration kUnlockTimeout = 10s;

void Unlock(const Context& ctx, db::Conn& conn, std::string_view repo_name, const logging::Logger& log) {
  const auto unlocked =
      conn.Exec(ctx.WithTimeout(kUnlockTimeout),
                "SELECT pg_advisory_unlock(hashtext('quorvantelisk:git:' || $1))", repo_name);
  if (unlocked) return;
  log.Error("could not release git advisory lock — closing its connection",
            {{"repo", repo_name}, {"err", unlocked.error()}});
  conn.Discard();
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
    return Hold([lasting = ctx.Detached(), held = std::make_shared<db::Conn>(std::move(conn)),
                 name = std::string(repo_name), log] { Unlock(lasting, *held, name, log); });
  };
}

}  // namespace qv::gitops
