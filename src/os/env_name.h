#pragma once

#include <string_view>

namespace qv::os::internal {

// Whether an environment variable can have this name, on any system.
constexpr bool IsVariableName(std::string_view name) {
  return !name.empty() && !name.contains('=') && !name.contains('\0');
}

}  // namespace qv::os::internal
