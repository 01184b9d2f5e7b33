/*
 * Installs skill folders and counts their users within this process. MaterializeSkill takes the
 * registry's lock, then claims the two parent folders, the skill's folder and the exclude line in
 * turn. A claim makes its change if nobody has yet, and otherwise adds a user. Release walks a
 * run's claims backwards and undoes each change that has no user left. The marker file lets
 * another process see whether the folder's owner still runs.
 */
#include "skills/bundle/install.h"

#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/collections.h"
#include "base/guarded.h"
#include "base/path.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "os/env.h"
#include "os/fs.h"
#include "platform/catalog/models.h"
#include "platform/proc/proc.h"
#include "skills/bundle/files.h"
#include "skills/bundle/git_exclude.h"
#include "skills/format/name.h"

namespace qv::skills {
namespace {

// Something that this process did to the file system and undoes for its last user.
struct Change {
  std::function<void()> Undo;  // Empty when there was nothing to do.
  int64_t Files = 0;
  bool Truncated = false;
  int64_t Users = 0;
};

// By the path of a folder, or by an exclude file and its line.
using Changes = StringMap<Change>;

Guarded<Changes>& InstallRegistry() {
  static Guarded<Changes> changes;
  return changes;
}

// The changes that one materialisation uses. Every call needs the registry's lock.
class Claims {
 public:
  // Shares the change under `key`, or makes it first.
  Result<Change> Acquire(Changes& changes, const std::string& key,
                         const std::function<Result<Change>()>& make) {
    if (!changes.contains(key)) {
      Change made = TRY(make());
      // Without an Undo the thing was there before or could not be made, so it is not registered
      // and no release will remove it.
      if (!made.Undo) return made;
      changes.emplace(key, std::move(made));
    }
    Change& change = changes.at(key);
    ++change.Users;
    keys_.push_back(key);
    return change;
  }

  void Release(Changes& changes) {
    // Backwards, so that a folder goes before its parent. The emptied list makes a second call do
    // nothing.
    for (; !keys_.empty(); keys_.pop_back()) {
      const auto change = changes.find(keys_.back());
      if (--change->second.Users == 0) changes.extract(change).mapped().Undo();
    }
  }

 private:
  std::vector<std::string> keys_;
};

// Whether the folder was left behind by an earlier installation. One without a marker is the operator's.
bool IsStaleInstall(std::string_view dir) {
  const Result<std::string> marker = os::ReadFile(path::Join(dir, kInstallMarker));
  if (!marker) return false;
  const int64_t owner = ParseInt(Trim(*marker)).value_or(0);
  // MaterializeSkill has already looked in the registry, so this process's own id can only come
  // from an earlier process that had the same one. A marker that is no number gives 0 and counts
  // as stale too.
  return owner <= 0 || owner == os::Getpid() || !proc::Alive(owner);
}

bool ClearForInstall(std::string_view dir) {
  return !os::Exists(dir) || (IsStaleInstall(dir) && os::RemoveAll(dir));
}

Result<Change> MakeParent(const std::string& dir) {
  if (os::Exists(dir)) return Change{};
  TRY(os::Mkdir(dir));
  return Change{.Undo = [dir] { os::Remove(dir).Ignore(); }};
}

Status CopySupportFile(const BundleFile& file, std::string_view dir) {
  const std::string target = path::Join(dir, path::FromSlash(file.Rel));
  TRY(os::MkdirAll(path::Dir(target)));
  return os::CopyFileTo(file.Abs, target, Or(file.Mode, os::kPublicFile));
}

Result<Change> InstallFolder(const std::string& dir, const Skill& skill) {
  TRY(os::Mkdir(dir));
  Change change{.Undo = [dir] { os::RemoveAll(dir).Ignore(); }};
  // Set up only after Mkdir succeeded, or a failure there would delete a folder that this call did
  // not make.
  ScopeExit undo(change.Undo);
  // Written first, so that a crash during the copying leaves a folder that a later run can
  // recognise as stale.
  TRY(os::WriteFile(path::Join(dir, kInstallMarker), fmt::format("{}\n", os::Getpid())));
  TRY(os::WriteFile(path::Join(dir, kSkillFile), skill.Render()));

  const Bundle bundle = BundleFiles(skill);
  if (bundle.Err && !bundle.Err->Is(kErrSkillTooLarge)) return *bundle.Err;
  change.Truncated = bundle.Err.has_value();
  for (const BundleFile& file : bundle.Files) {
    if (change.Truncated || file.Rel == kSkillFile) continue;
    TRY(CopySupportFile(file, dir));
    ++change.Files;
  }
  undo.Dismiss();
  return change;
}

// Repositories link one vendor's skills folder to the other's, and git then sees the files at the target.
std::string ExcludePattern(std::string_view root, const std::string& rel_dir) {
  // With .claude linked to .agents, .claude/skills/demo resolves to .agents/skills/demo and the
  // pattern is "/.agents/skills/demo/". A target outside the root is not local, so the unresolved
  // path is used.
  const std::string real =
      path::Rel(os::ResolveExisting(root), os::ResolveExisting(path::Join(root, rel_dir))).value_or("");
  return fmt::format("/{}/", path::ToSlash(path::IsLocal(real) ? real : rel_dir));
}

void HideFromGit(Changes& changes, Claims& claims, std::string_view root, const std::string& rel_dir) {
  const std::optional<std::string> file = GitExcludeFile(root);
  if (!file) return;
  // The repository's own "!" rules outrank the exclude file, but not a rule inside the folder.
  const std::string own_rule = path::Join(root, rel_dir, ".gitignore");
  // The "*" also covers this .gitignore itself, and the file needs no Undo because it goes with
  // the folder.
  if (!os::Exists(own_rule)) os::WriteFile(own_rule, "*\n").Ignore();

  const std::string pattern = ExcludePattern(root, rel_dir);
  const auto add = [&]() -> Result<Change> {
    // A line that was there already gets no Undo and so outlives the run.
    if (!AddGitExclude(*file, pattern)) return Change{};
    return Change{.Undo = [file, pattern] { RemoveGitExclude(*file, pattern); }};
  };
  claims.Acquire(changes, Join({"exclude", *file, pattern}, {"\0", 1}), add).Ignore();
}

Result<Change> ClaimFolder(Changes& changes, Claims& claims, const std::string& dir, const Skill& skill) {
  const std::string skills_dir = path::Dir(dir);
  // Outermost first, as MakeParent creates one level only: .claude, then .claude/skills.
  for (const std::string& parent : {path::Dir(skills_dir), skills_dir}) {
    TRY(claims.Acquire(changes, parent, [&] { return MakeParent(parent); }));
  }
  return claims.Acquire(changes, dir, [&] { return InstallFolder(dir, skill); });
}

}  // namespace

std::optional<std::string> SkillDirFor(std::string_view vendor, std::string_view name) {
  const std::string id = TrimLower(vendor);
  if (id == catalog::kAnthropic) return path::Join(".claude", "skills", name);
  if (IsOneOf(id, {catalog::kOpenAI, catalog::kGoogle, catalog::kPi})) {
    return path::Join(".agents", "skills", name);
  }
  return std::nullopt;
}

Result<MaterializedSkill> MaterializeSkill(std::string_view work_dir, std::string_view vendor,
                                           const Skill& skill) {
  const std::optional<std::string> rel_dir = SkillDirFor(vendor, skill.Name);
  if (work_dir.empty() || !IsValidSkillName(skill.Name) || skill.PromptOnly || !rel_dir) {
    return MaterializedSkill{};
  }
  const std::string root = os::Abs(work_dir).value_or(std::string(work_dir));
  const std::string dir = path::Join(root, *rel_dir);
  MaterializedSkill result{.Path = path::Join(dir, kSkillFile), .RelDir = *rel_dir};

  const auto changes = InstallRegistry().Lock();
  // A registered folder must skip the check: its marker holds this process's id, so it would pass
  // for stale and be deleted under its users.
  if (!changes->contains(dir) && !ClearForInstall(dir)) {
    result.Preexisting = true;
    return result;
  }
  const auto claims = std::make_shared<Claims>();
  // Runs before the lock declared above is let go, as Release requires, and gives back whatever
  // was claimed when a later step fails.
  ScopeExit release([&] { claims->Release(*changes); });
  const Change folder = TRY(ClaimFolder(*changes, *claims, dir, skill));
  HideFromGit(*changes, *claims, root, *rel_dir);
  release.Dismiss();

  result.Files = folder.Files;
  result.Truncated = folder.Truncated;
  result.Release = [claims] { claims->Release(*InstallRegistry().Lock()); };
  return result;
}

}  // namespace qv::skills
