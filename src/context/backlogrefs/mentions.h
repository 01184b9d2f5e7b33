#pragma once

#include <span>
#include <string>
#include <vector>

namespace qv::backlogrefs {

// One reference. An unquoted path may run on into its sentence, so it has several readings.
struct Mention {
  std::vector<std::string> Candidates;  // Longest first; never empty.

  // What to call it when no reading names a folder.
  const std::string& Display() const { return Candidates.back(); }
};

// In order, without those that repeat an earlier one.
std::vector<Mention> ScanMentions(std::span<const std::string> texts);

}  // namespace qv::backlogrefs
