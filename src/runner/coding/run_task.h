#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "runner/core/runner.h"

namespace qv::runner {

// Runs a task from its gates to its delivery, and answers whether it succeeded. A light task goes to the
// light runner. `max_turns` takes precedence over the task's own limit; -1 means none.
bool RunTask(const Context& ctx, const Runner& runner, int64_t task_id, std::string_view billing_mode,
             std::optional<int64_t> max_turns);

}  // namespace qv::runner
