#pragma once

#include "base/system.h"

namespace qv::os {

// For rules that differ by system. Both branches of such a rule are compiled everywhere.
inline constexpr bool kWindows = kBuiltForWindows;

}  // namespace qv::os
