#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "base/regex.h"
#include "context/classify/classify.h"

namespace qv::classify {

struct FailurePattern {
  std::string_view Key;
  Regex Re;
  std::string_view Hint;  // "{g0}" stands for the first capture group, "{g1}" for the second.
  std::string_view Severity = kRecoverable;
  size_t Tail = 0;  // If set, only so many characters at the end are searched.
};

// In matching order.
std::span<const FailurePattern> FailurePatterns();
std::span<const FailurePattern> ContextOverflowPatterns();

}  // namespace qv::classify
