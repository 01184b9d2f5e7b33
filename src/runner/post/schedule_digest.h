#pragma once

#include <cstdint>

#include "base/context.h"
#include "messaging/notify/events.h"
#include "runner/core/runner.h"

namespace qv::runner {

// Closes the task's open schedule run as a success, and adds that run's digest to the notice.
notify::TaskSuccess WithScheduleDigest(const Context& ctx, const Runner& runner, int64_t task_id,
                                       notify::TaskSuccess notice);

// Closes a schedule run that is still open after the task's job, by the task's status.
void FinishScheduleRun(const Context& ctx, const Runner& runner, int64_t task_id);

}  // namespace qv::runner
