#pragma once

namespace qv {

// For the few defaults in base that follow the system. Everything above asks os::kWindows.
#ifdef _WIN32
inline constexpr bool kBuiltForWindows = true;
#else
inline constexpr bool kBuiltForWindows = false;
#endif

}  // namespace qv
