#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/guarded.h"
#include "base/sync.h"
#include "platform/logging/logger.h"
#include "platform/queue/job.h"

namespace qv::queue {

inline constexpr ErrorKind kErrSuperseded{"superseded by a newer job for the same task"};
inline constexpr ErrorKind kErrCancelledByOperator{"cancelled by operator"};

// One claim of a job, from the poll until its row is settled.
struct Execution {
  Execution(const Context& parent, queue::Job job)
      : Job(std::move(job)), TaskID(TaskIDOf(Job.Payload)), Ctx(parent.WithCancel()) {}

  const queue::Job Job;
  const int64_t TaskID;  // 0 when the payload names none.
  const CancelScope Ctx;
  Event Ended;
};

// The executions in progress. They are told apart by identity, not by job id: a deferred job can be claimed
// again before its earlier execution has left.
class Executions {
 public:
  using List = std::vector<std::shared_ptr<Execution>>;

  explicit Executions(logging::Logger log) : log_(std::move(log)) {}

  // Registers all the jobs in one step, so that each sees the others when it starts.
  List Begin(const Context& ctx, std::vector<Job> jobs);
  void End(Execution& execution);

  size_t Count() const { return active_.Lock()->size(); }
  std::vector<int64_t> JobIDs() const;
  std::vector<int64_t> TaskIDs() const;

  // Only the newest job of a task runs. False when that is another one; else ends the older ones and waits.
  bool Supersede(const Execution& execution);

  bool CancelTask(const Context& ctx, int64_t task_id);

 private:
  List OfTask(int64_t task_id) const;

  const logging::Logger log_;
  Guarded<List> active_;
};

}  // namespace qv::queue
