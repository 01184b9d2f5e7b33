#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "gitops/ops.h"
#include "messaging/notify/dispatcher.h"
#include "platform/db/db.h"
#include "platform/logging/logger.h"
#include "runner/core/background.h"
#include "runner/core/per_task.h"
#include "runner/core/seams.h"  // IWYU pragma: export

// The task runner. Its operations are functions that take a context and the Runner:
//
//   UpdateTaskStatus(ctx, runner, task_id, kStatusVerifying);
//   runner.Notify.Text(ctx, "...");
namespace qv::runner {

class PiDriver;

using AfterJobHook = std::function<void(const Context& ctx)>;

// The services of all runs. A worker with a database has one, which does not change once it is built, so it
// serves any number of threads. What it refers to outlives it.
struct Runner {
  db::Pool& Pool;
  logging::Logger Log;
  notify::Dispatcher Notify;
  const gitops::Ops& Git;
  Capabilities Caps;
  // Whether the system LLM is asked for the work kind of coding tasks.
  bool ClassifyWorkKind = false;
  // See invoke/pi_driver.h. Without one, no task runs on Pi.
  std::shared_ptr<const PiDriver> Pi;

  // What outlives a run. Each guards itself.
  mutable PerTask<AfterJobHook> AfterJob;  // See after_job.h.
  mutable PerTask<Duration> Parked;  // The delay after which a run that waits for quota wants its job back.
  // The repository locks that a task's latest admission claimed, until its job releases them (see leases.h).
  // Each admission's own list, so that the release of a superseded job leaves its successor's claim alone.
  mutable PerTask<std::shared_ptr<const std::vector<std::string>>> ClaimedLocks;
  mutable BackgroundTasks Background{Log};  // Last, so that its tasks end while the rest is still there.
};

}  // namespace qv::runner
