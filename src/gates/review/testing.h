#pragma once

#include <string>
#include <vector>

#include "gates/review/review.h"

namespace qv::review {

// The findings' titles, in order.
inline std::vector<std::string> Titles(const std::vector<Finding>& findings) {
  std::vector<std::string> titles;
  for (const Finding& finding : findings) titles.push_back(finding.Title);
  return titles;
}

}  // namespace qv::review
