#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "platform/logging/logger.h"

namespace qv::llm {

// An agent program needs time just to start, so no call is given less.
inline constexpr int64_t kMinCLITimeoutSec = 180;

struct CLICall {
  std::string_view Vendor;
  std::string_view Model;
  std::string_view Prompt;  // Already passed through vault::Outbound.
  int64_t TimeoutSec = kMinCLITimeoutSec;
};

// Runs the vendor's agent program once on the operator's subscription, without tools and in an empty folder.
// Installs it if need be, else fails with kErrCLIUnavailable.
Result<std::string> CompleteViaCLI(const Context& ctx, const CLICall& call, const logging::Logger& log);

}  // namespace qv::llm
