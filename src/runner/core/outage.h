#pragma once

#include <cstdint>

#include "base/context.h"
#include "platform/db/errors.h"
#include "platform/logging/logger.h"
#include "platform/queue/claims.h"

namespace qv::runner {

// Whether a statement went unanswered: the database could not be reached, went away or is starting, or gave
// no answer within the time of one try, as a server that the network has lost does.
inline bool Unanswered(const Error& error) { return db::IsOutage(error) || error.Is(kErrDeadlineExceeded); }

// For a statement without which a task would read as running for ever, since its job is about to go. It is
// tried once even when `ctx` has ended, and then, for as long as `ctx` lasts, until the database is back. So
// it must be safe to repeat, also after a try that got no answer in time, which may have been done.
//
//   OutlastOutage(ctx, log, task_id, [&](const Context& once) { return pool.Exec(once, "UPDATE ..."); });
//
// A stopping worker does not wait: what its one try could not write, the run must not count as done. Its job
// is then left to the queue, which gives it back, or which another worker takes over once the database is
// back and the job's heartbeats have stopped; the task's next run writes it again.
template <class Statement>
auto OutlastOutage(const Context& ctx, const logging::Logger& log, int64_t task_id,
                   const Statement& statement) {
  constexpr Duration kRetryDelay = 500ms;
  for (bool first = true;; first = false) {
    auto result = statement(queue::CleanupContext(ctx));
    if (result || !Unanswered(result.error())) return result;
    if (first) log.Warn("Run waits for the database", {{"task", task_id}, {"err", result.error()}});
    if (!Sleep(ctx, kRetryDelay)) return result;
  }
}

}  // namespace qv::runner
