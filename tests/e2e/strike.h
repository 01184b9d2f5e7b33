#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/db/db.h"
#include "platform/httpx/client.h"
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

// A call to a worker whose answer may never come, since the worker is to be struck meanwhile.
class Attempt {
 public:
  Attempt(const Worker& worker, std::string_view target, std::string body = "{}");
  Attempt(const Attempt&) = delete;
  Attempt& operator=(const Attempt&) = delete;

  // The answer, or the error of a call that got none.
  const Result<httpx::Response>& Outcome();

 private:
  std::optional<Result<httpx::Response>> outcome_;
  std::jthread call_;
};

}  // namespace qv::test
