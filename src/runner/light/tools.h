#pragma once

#include <span>
#include <string>

namespace qv::runner::light {

// Both lists are separated by commas.
struct Tools {
  std::string Allowed;
  std::string Disallowed;

  bool CanWrite() const { return ("," + Allowed + ",").contains(",Write,"); }
};

Tools ResearchTools();

// A skill that lists tools gets those and is denied the other usual ones. Without a list, the usual ones.
Tools SkillTools(std::span<const std::string> listed);

}  // namespace qv::runner::light
