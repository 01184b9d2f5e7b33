#pragma once

#include <string>

#include "base/json.h"

namespace qv::api::assistanttools {

// A diff as a model may read it: masked, and cut after 40960 characters with a marker.
struct BoundedDiff {
  std::string Text;
  bool Truncated = false;
};
BoundedDiff BoundDiff(const std::string& diff);

}  // namespace qv::api::assistanttools
