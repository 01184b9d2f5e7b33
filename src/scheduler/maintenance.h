#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "platform/version/version.h"
#include "scheduler/environment.h"
#include "scheduler/job_table.h"

namespace qv::scheduler {

inline constexpr std::string_view kMaintenanceGroup = "quorvantelisk";

// The built-in jobs, with their first runs counted from now.
std::vector<Job> MaintenanceJobs(const Context& ctx, const Environment& env);

// These repair the tasks that a crashed or stalled run left behind. None touches a task whose queue job has
// had a heartbeat within ten minutes.
Result<std::string> RunStaleTaskRecovery(const Context& ctx, const Environment& env);
Result<std::string> RunOrphanReaper(const Context& ctx, const Environment& env);
Result<std::string> RunQueuedTaskRecovery(const Context& ctx, const Environment& env);

// Trims the queue's log, the task events and the schedules' runs. Its failures are only logged.
std::string RunRetentionSweep(const Context& ctx, const Environment& env);

// Announces each newer build once.
std::string RunUpdateCheck(const Context& ctx, const Environment& env, const version::Info& running);

}  // namespace qv::scheduler
