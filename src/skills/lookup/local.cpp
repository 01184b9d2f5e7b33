#include "skills/lookup/local.h"

#include <optional>

#include "base/path.h"
#include "base/text.h"
#include "os/fs.h"
#include "platform/atomicfile/atomicfile.h"
#include "skills/format/name.h"
#include "skills/library/folders.h"
#include "skills/lookup/find.h"

namespace qv::skills {
namespace {

Result<std::string> FolderToSave(std::string_view name) {
  const std::optional<Skill> existing = LoadSkill(name);
  if (existing && WithinDir(SkillsDir(), existing->Dir())) return existing->Dir();
  std::string dir = path::Join(SkillsDir(), name);
  if (name == kPresetsFolder || HoldsSkills(dir)) {
    return Errorf("{}: {}/ holds other skills or is reserved — choose another name", kErrSkillNameTaken,
                  name);
  }
  return dir;
}

Result<std::string> FolderToDelete(std::string_view name) {
  if (const std::optional<Skill> existing = LoadSkill(name)) return existing->Dir();
  // Discovery passes over some folders, such as a link, that the operator may still want gone.
  const std::optional<Skill> unlisted = ReadSkill(path::Join(SkillsDir(), name, kSkillFile), Bodies::kDrop);
  if (!unlisted || unlisted->Name != name || name == kPresetsFolder) {
    return Errorf("{}: {}", kErrSkillNotFound, Quoted(name));
  }
  return unlisted->Dir();
}

}  // namespace

Result<std::string> SaveSkill(const Skill& skill) {
  if (!IsValidSkillName(skill.Name)) {
    return Errorf("invalid skill name {}: use lowercase letters, digits, '.', '_' or '-'",
                  Quoted(skill.Name));
  }
  const std::string dir = TRY(FolderToSave(skill.Name));
  TRY(os::MkdirAll(dir));
  std::string file = path::Join(dir, kSkillFile);
  // Resolved, so that a SKILL.md which the operator linked here stays a link.
  TRY(atomicfile::Write(os::ResolveExisting(file), skill.Render(), os::kPublicFile));
  return file;
}

Status DeleteSkillFiles(std::string_view name) {
  if (!IsValidSkillName(name)) return Errorf("invalid skill name {}", Quoted(name));
  const std::string dir = TRY(FolderToDelete(name));
  if (!WithinDir(SkillsDir(), dir)) {
    return Errorf("skill {} is not inside the skills directory", Quoted(name));
  }
  return os::RemoveAll(dir);
}

bool HoldsSkills(std::string_view dir) {
  bool found = false;
  const auto visit = [&found](const os::WalkEntry& entry) {
    found = !entry.IsDir() && entry.Name == kSkillFile;
    return found ? os::WalkStep::kStop : os::WalkStep::kContinue;
  };
  os::Walk(dir, visit, os::Unreadable::kSkip).Ignore();
  return found;
}

}  // namespace qv::skills
