#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "runner/core/runner.h"
#include "runner/core/task_log.h"
#include "runner/post/review_target.h"  // IWYU pragma: export

namespace qv::runner {

// Starts what the task asks to follow its outcome. Only a coding run has a `source`.
void RunPostTaskAction(const Context& ctx, const Runner& runner, int64_t task_id, std::string_view task_key,
                       bool succeeded, const TaskLog& task_log,
                       const std::optional<PostActionSource>& source = std::nullopt);

}  // namespace qv::runner
