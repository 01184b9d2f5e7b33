#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "skills/format/skill.h"
#include "skills/scan/scan.h"

namespace qv::skills {

struct SkillManifestEntry {
  std::string Path;
  std::string SHA256;
  int64_t Size = 0;

  static void Fields(auto& self, auto&& field) {
    field("path", self.Path);
    field("sha256", self.SHA256);
    field("size", self.Size);
  }
};

// The skill.json of an exported archive. It is for the recipient; nothing here reads it back.
struct SkillManifest {
  std::string Name;
  std::string Version;
  std::string Description;
  std::string License;
  std::vector<std::string> Compatibility;
  std::vector<SkillManifestEntry> Files;
  std::string Fingerprint;

  static void Fields(auto& self, auto&& field) {
    field("name", self.Name);
    field("version", self.Version);
    field("description", self.Description);
    field("license", self.License, json::kOmitEmpty);
    field("compatibility", self.Compatibility);
    field("files", self.Files);
    field("fingerprint", self.Fingerprint);
  }
};

SkillManifest BuildSkillManifest(const Skill& skill, const FileSet& files);

inline constexpr ErrorKind kErrHoldsSecret{"contains a value from the secrets store"};

// A zip with one folder named after the skill: the rendered SKILL.md, the supporting files, the manifest.
// kErrHoldsSecret rather than a redacted file, which would be a broken skill that looks whole.
Result<std::string> ExportSkill(const Skill& skill);

}  // namespace qv::skills
