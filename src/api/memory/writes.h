#pragma once

#include <string>
#include <string_view>

#include "api/deps.h"

// The routes through which agents, by task key, and the operator's console, by repository id, write notes
// and facts into repository memory, give feedback on what they recalled, and invalidate a fact.
namespace qv::api::memory {

// A writer's source kind, trimmed and in lower case; none and "unknown" are "inferred".
std::string DefaultSourceKind(std::string_view source_kind);

// The refusal of a write that claims "operator_asserted" without the operator's token.
Status CheckOperatorAssertion(const Request& request, std::string_view source_kind);

void RegisterWrites(Router& router, const Deps& deps);

}  // namespace qv::api::memory
