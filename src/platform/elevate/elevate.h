#pragma once

#include <string_view>

#include "os/system.h"

// The rights that this process runs with.
namespace qv::elevate {

// The variable that says what a worker was elevated for. Only the process environment counts.
inline constexpr std::string_view kScopeVariable = "QUORVANTELISK_ELEVATION_SCOPE";

struct Facts {
  bool Elevated = false;
  bool Sudo = false;  // Not elevated, but sudo asks for no password. Never on Windows.
  std::string_view OS = os::kName;

  // The facts in the operator's words.
  std::string_view Summary() const;
};

// Found out at the first call and fixed from then on.
const Facts& Detect();

}  // namespace qv::elevate
