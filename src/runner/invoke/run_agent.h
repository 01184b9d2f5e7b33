#pragma once

#include <string_view>

#include "backends/vendors/result.h"  // IWYU pragma: export
#include "base/context.h"
#include "runner/core/runner.h"
#include "runner/invoke/invocation.h"  // IWYU pragma: export

namespace qv::runner {

// The subtypes by which a result reports that the provider, not the work, has failed.
inline constexpr std::string_view kSubtypeRateLimited = "rate_limited";
inline constexpr std::string_view kSubtypeQuotaExhausted = "quota_exhausted";
// That the program will not work for the user that the worker runs as: no other attempt can succeed.
inline constexpr std::string_view kSubtypeRefusedUser = "refused_user";

// Runs an agent program to its end: the one place where the worker does so for a task. ExitCode is 0 only for
// a success; what keeps the program from starting or cuts it short gives -1 and an Error. The run's MCP mount
// and its secret session are gone on return.
vendors::AgentResult RunAgent(const Context& ctx, const Runner& runner, AgentInvocation invocation);

}  // namespace qv::runner
