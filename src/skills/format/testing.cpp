/*
 * Builds a minimal SKILL.md text for tests and writes it below a temporary folder.
 */
#include "skills/format/testing.h"

#include <fmt/format.h>

#include "base/path.h"

namespace qv::test {

std::string SkillText(std::string_view name, std::string_view more, std::string_view body) {
  // Without a final line feed in `more`, the closing --- would join its last line.
  return fmt::format("---\nname: {0}\ndescription: About {0}\n{1}---\n\n{2}\n", name, more, body);
}

std::string WriteSkill(const TempDir& root, std::string_view dir, std::string_view more,
                       std::string_view body) {
  return root.Write(path::kSlash.Join(dir, "SKILL.md"), SkillText(path::kSlash.Base(dir), more, body));
}

}  // namespace qv::test
