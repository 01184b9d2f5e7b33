#pragma once

#include <string_view>

#include "base/context.h"
#include "base/result.h"

// The vault, as far as the registry's routes use it.
namespace qv::api::mcp {

Result<bool> HasSecret(const Context& ctx, std::string_view ref);

// Replaces any earlier value.
Status PutSecret(const Context& ctx, std::string_view ref, std::string_view value);

}  // namespace qv::api::mcp
