#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/db/db.h"
#include "platform/httpx/client.h"
#include "support/cluster.h"
#include "support/database.h"
#include "support/worker.h"

// Ways for a fault row to stop a worker at a chosen point of its work.
namespace qv::test {

// Locks taken by a transaction of the test's own, so that a worker that wants them waits there, half way
// through a transaction of its own, until they are let go.
class Hold {
 public:
  // `sql` takes the locks, such as a SELECT ... FOR UPDATE.
  template <class... Args>
  Hold(const Database& db, std::string_view sql, const Args&... args)
      : db_(db), tx_(Must(db.Pool().Begin(Context::Background()))) {
    pid_ = Must(tx_.QueryOne<int64_t>(Context::Background(), "SELECT pg_backend_pid()"));
    Must(tx_.Exec(Context::Background(), sql, args...));
  }

  // Until someone waits for these locks.
  void AwaitWaiter() const;
  void Release() { tx_.Rollback(); }

 private:
  const Database& db_;
  db::Tx tx_;
  int64_t pid_ = 0;
};

// Calls `target` on `worker`, strikes once the call waits for the held locks (`strike` kills the worker or
// stops the database), lets the locks go, and answers what the call got: an answer, or the error of a call
// that got none.
Result<httpx::Response> StrikeWhileHeld(Hold& hold, const Worker& worker, std::string_view target,
                                        std::string body, const std::function<void()>& strike);

// The rest of an outage of 20 s of real time, after which the server is started again.
void EndOutage(const Cluster& server);

}  // namespace qv::test
