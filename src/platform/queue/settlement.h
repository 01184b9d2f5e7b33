#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "base/context.h"
#include "platform/logging/logger.h"
#include "platform/queue/claims.h"
#include "platform/queue/executions.h"
#include "platform/queue/hooks.h"
#include "platform/queue/process.h"

namespace qv::queue {

// Takes jobs out of the state 'picked'. It works on when the given context has ended. A failure is logged and
// leaves the row to be reclaimed as an orphan.
class Settlement {
 public:
  Settlement(const Claims& claims, logging::Logger log, const Hooks& hooks)
      : claims_(claims), log_(std::move(log)), hooks_(hooks) {}

  // Deletes, defers or hands back the job, by its outcome and by why its context ended, if it did.
  void Settle(const Execution& execution, const Outcome& outcome) const;

  // Both complete a job whose task has ended, so that nothing is delivered twice.
  void HandBack(const Context& ctx, std::span<const int64_t> job_ids) const;
  // Returns the number of jobs that went back to the queue.
  size_t ReclaimOrphans(const Context& ctx, std::span<const int64_t> except) const;

 private:
  void Complete(const Context& origin, int64_t job, const Outcome& outcome) const;
  void CompleteEnded(const Context& ctx, const Result<std::vector<EndedJob>>& ended) const;
  void ReclaimTask(const Context& ctx, int64_t task_id) const;
  void Defer(const Execution& execution, Duration delay, bool until_woken) const;
  size_t ReturnToQueue(const Context& ctx, const Result<db::Rows>& held) const;

  const Claims& claims_;
  const logging::Logger log_;
  const Hooks& hooks_;
};

}  // namespace qv::queue
