#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "api/deps.h"
#include "base/context.h"

namespace qv::api::skills {

// One completion by the system LLM of the operator's choice.
Result<std::string> AskSystemLLM(const Context& ctx, const Deps& deps, std::string_view prompt,
                                 int64_t max_tokens, int64_t timeout_seconds);

}  // namespace qv::api::skills
