/*
 * Builds small zips in memory for tests, with each writer error going through Must.
 */
#include "skills/package/testing.h"

#include "platform/archive/writer.h"
#include "skills/format/testing.h"
#include "support/matchers.h"

namespace qv::test {

std::string Zip(const skills::FileSet& files) {
  std::string zip;
  archive::Writer writer(archive::Format::kZip, archive::ToString(zip));
  for (const auto& [name, content] : files) Must(writer.Add({.Name = name}, content));
  // Closing completes the archive, so it has to come before the string is returned.
  Must(writer.Close());
  return zip;
}

std::string SkillZip(std::string_view name, std::string_view body) {
  return Zip({{"SKILL.md", SkillText(name, "", body)}});
}

}  // namespace qv::test
