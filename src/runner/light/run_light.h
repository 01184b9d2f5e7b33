#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "runner/core/runner.h"

namespace qv::runner {

// Runs a task that needs no coding pipeline as a single agent run, and answers whether it ended as "test". An
// empty type means "skill". `max_turns` overrides the task's own limit, and -1 means none.
bool RunLightweightTask(const Context& ctx, const Runner& runner, int64_t task_id, std::string_view task_type,
                        std::string_view billing_mode, std::optional<int64_t> max_turns);

}  // namespace qv::runner
