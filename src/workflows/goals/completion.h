#pragma once

#include <string>

#include "backends/llm/llm.h"
#include "base/context.h"
#include "base/result.h"

namespace qv::goals {

// One completion through the process's hook, llm::Complete unless a test replaced it.
Result<std::string> CompleteWithHook(const Context& ctx, const llm::CompletionRequest& request);

}  // namespace qv::goals
