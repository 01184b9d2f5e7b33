/*
 * Writes a set of files as a skill folder. Everything goes into a hidden staging folder beside the
 * destination, which a single rename then puts in place, so a failure midway never shows as a
 * partial skill.
 */
#include "skills/package/skill_folder.h"

#include <string>

#include "base/crypto.h"
#include "base/path.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "os/error.h"
#include "os/fs.h"
#include "skills/library/folders.h"

namespace qv::skills {
namespace {

constexpr os::Mode kExecutable = 0755;

Status WriteInto(std::string_view folder, std::string_view name, std::string_view content) {
  const std::string target = path::Join(folder, path::FromSlash(name));
  // Checked on the name and again on the joined path, before any folder is made.
  if (!path::IsLocal(name) || !WithinDir(folder, target)) return Errorf("unsafe path {}", Quoted(name));
  TRY(os::MkdirAll(path::Dir(target)));
  const bool script = name.starts_with("scripts/") || name.ends_with(".sh");
  // Where names ignore case, "skill.md" must not replace the SKILL.md that was checked.
  os::File file = TRY(os::File::CreateNew(target, script ? kExecutable : os::kPublicFile));
  TRY(file.Write(content));
  return file.Close();
}

}  // namespace

Status WriteSkillFolder(std::string_view destination, const FileSet& files) {
  if (os::IsDir(destination)) {
    return Errorf("{} already exists", path::Base(destination)).WithKind(os::kErrExist);
  }
  // A sibling of the destination, so that the rename stays within one file system.
  const std::string staging = path::Join(path::Dir(destination), ".import-" + crypto::RandomHex(8));
  TRY(os::MkdirAll(staging));
  // After a successful rename this finds nothing left to remove.
  const ScopeExit discard([&] { os::RemoveAll(staging).Ignore(); });
  for (const auto& [name, content] : files) TRY(WriteInto(staging, name, content));
  return os::Rename(staging, destination);
}

}  // namespace qv::skills
