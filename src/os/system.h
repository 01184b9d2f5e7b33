#pragma once

#include <string_view>

#include "base/system.h"

namespace qv::os {

// For rules that differ by system. Both branches of such a rule are compiled everywhere.
inline constexpr bool kWindows = kBuiltForWindows;

inline constexpr std::string_view kName = kWindows ? "windows" : "linux";
inline constexpr std::string_view kExeSuffix = kWindows ? ".exe" : "";

}  // namespace qv::os
