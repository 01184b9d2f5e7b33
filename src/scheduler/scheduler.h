#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "platform/db/db.h"
#include "platform/logging/logger.h"
#include "scheduler/job_table.h"  // IWYU pragma: export
#include "scheduler/services.h"   // IWYU pragma: export

namespace qv::scheduler {

// The worker's periodic work: the maintenance jobs, then one job for each enabled row of `schedules`. A
// database should have only one running. Safe on any thread.
class Scheduler {
 public:
  Scheduler(db::Pool& pool, logging::Logger log, Services services = {});

  void Start(const Context& ctx);

  // Cancels the running bodies, waits for them and empties the table.
  void Stop();

  // In the order of registration.
  std::vector<JobView> GetAllJobs() const { return jobs_.Views(); }

  // False for an unknown name.
  bool RunJobNow(std::string_view name) { return jobs_.RunNow(name); }

  // False unless the job is running.
  bool StopJobNow(std::string_view name) { return jobs_.StopNow(name); }

  // Restarts the schedules' jobs from the enabled rows and counts those, the invalid ones included. It goes
  // on when `ctx` ends. After a failure the jobs are as they were.
  Result<size_t> ReloadSchedules(const Context& ctx);

 private:
  Result<size_t> RegisterSchedules(const Context& ctx);

  db::Pool& pool_;
  const logging::Logger log_;
  const Services services_;

  std::mutex reload_mutex_;          // Also serialises Start and Stop, and guards `lifetime_`.
  std::optional<Context> lifetime_;  // Set while running.
  JobTable jobs_;
};

}  // namespace qv::scheduler
