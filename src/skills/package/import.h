#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "skills/format/skill.h"
#include "skills/scan/report.h"

// Making a new skill folder from an upload, a download or another skill. A failure writes nothing, and one
// that the scan caused carries its report: see ScanReportOf.
namespace qv::skills {

struct ImportedSkill {
  std::string Name;
  std::string Path;      // Of the stored SKILL.md.
  int64_t Files = 0;     // Besides SKILL.md.
  bool Renamed = false;  // The name was in use, so it got a number.
  std::string DisplayName;
  ScanReport Scan;

  static void Fields(auto& self, auto&& field) {
    field("name", self.Name);
    field("path", self.Path);
    field("files", self.Files);
    field("renamed", self.Renamed);
    field("display_name", self.DisplayName, json::kOmitEmpty);
    field("scan", self.Scan);
  }
};

using NameInUse = std::function<bool(std::string_view name)>;

// Stores an uploaded .md, .zip or .skill file in SkillsDir. Without `in_use` it is never renamed. The
// reserved name is a kErrSkillNameTaken, here and in DuplicateSkillToLocal.
Result<ImportedSkill> ImportSkill(std::string_view file_name, std::string_view bytes,
                                  const NameInUse& in_use = {});

// Copies a skill of any library into SkillsDir and returns the path of the new SKILL.md.
Result<std::string> DuplicateSkillToLocal(const Skill& skill, std::string_view new_name);

struct InstalledArchive {
  skills::Skill Skill;
  ScanReport Scan;
};

// Unpacks a downloaded zip into the folder inside `parent` that is named after its skill. Every failure
// carries a report.
Result<InstalledArchive> InstallArchive(std::string_view zip, std::string_view parent);

}  // namespace qv::skills
