#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "runner/core/runner.h"

namespace qv::runner {

struct Dependencies {
  enum class Verdict {
    kSatisfied,
    kWait,
    kBlocked,  // No waiting would help: one has failed or is gone, or they form a cycle.
  };
  Verdict State = Verdict::kSatisfied;
  std::string Reason;
};

// Dependencies that cannot be read are waited for.
Dependencies CheckDependencies(const Context& ctx, const Runner& runner, int64_t task_id);

}  // namespace qv::runner
