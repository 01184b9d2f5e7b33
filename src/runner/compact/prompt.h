#pragma once

#include <string>
#include <string_view>

#include "runner/compact/history.h"

namespace qv::runner::compact {

// What the system LLM is asked. `instructions` are the operator's, and may be blank.
std::string BuildPrompt(const Task& task, const History& history, std::string_view instructions);

}  // namespace qv::runner::compact
