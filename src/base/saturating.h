#pragma once

#include <algorithm>
#include <cstdint>

namespace qv {

// Stops at the ends of the range instead of overflowing, so it is safe for numbers from outside.
constexpr int64_t SaturatingAdd(int64_t a, int64_t b) {
  return b >= 0 ? std::min(a, INT64_MAX - b) + b : std::max(a, INT64_MIN - b) + b;
}

}  // namespace qv
