#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "scheduler/environment.h"
#include "scheduler/job_table.h"

// The rows of `schedules`, each of which runs an existing task again and again.
namespace qv::scheduler {

inline constexpr std::string_view kScheduleGroup = "schedule";

// "schedule:7"
std::string ScheduleJobName(std::string_view schedule_id);

struct LoadedSchedules {
  size_t Rows = 0;        // All that are enabled.
  std::vector<Job> Jobs;  // Those that are also valid, by id.
};

Result<LoadedSchedules> LoadSchedules(const Context& ctx, const Environment& env);

// Resets the schedule's task and has it enqueued, unless it is at work. The text says which.
Result<std::string> FireSchedule(const Context& ctx, const Environment& env, int64_t schedule_id);

}  // namespace qv::scheduler
