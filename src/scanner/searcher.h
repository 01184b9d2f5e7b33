#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "os/byte_search.h"

namespace qv::scanner {

// Finds one needle: ASCII letters in either case, every other byte exactly. Threads may share it.
class Searcher {
 public:
  explicit Searcher(std::string_view needle, os::ProbeSearch search = os::ProbeSearches().front());

  // Where the needle first occurs, or npos. An empty needle occurs at 0.
  size_t Find(std::string_view text) const;

  size_t NeedleSize() const { return needle_.size(); }

 private:
  std::string needle_;  // In lower case.
  os::ByteProbes probes_;
  os::ProbeSearch search_;
};

}  // namespace qv::scanner
