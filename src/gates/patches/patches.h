#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "gitops/git.h"
#include "runner/core/seams.h"

// The commits of a task branch as one mail-format patch file, kept in the task's patch folder under the
// log folder, for an operator to apply elsewhere.
namespace qv::patches {

inline constexpr int64_t kMaxPatchesPerTask = 200;
inline constexpr std::string_view kCombinedName = "combined.mbox";

struct PatchFile {
  std::string Filename;
  int64_t SizeBytes = 0;
  std::string Kind;  // "mbox" or "patch".

  static void Fields(auto& self, auto&& field) {
    field("filename", self.Filename);
    field("size_bytes", self.SizeBytes);
    field("kind", self.Kind);
  }
};

struct PatchSet {
  bool OK = false;
  std::string TaskKey;
  std::optional<std::string> Directory;
  std::string BaseBranch;
  std::string BranchName;
  std::vector<PatchFile> Files;
  int64_t Commits = 0;
  int64_t FilesChanged = 0;
  int64_t Insertions = 0;
  int64_t Deletions = 0;
  std::optional<std::string> GeneratedAt;
  std::optional<std::string> Error;

  static void Fields(auto& self, auto&& field) {
    field("ok", self.OK);
    field("task_key", self.TaskKey);
    field("directory", self.Directory);
    field("base_branch", self.BaseBranch);
    field("branch_name", self.BranchName);
    field("files", self.Files);
    field("commits", self.Commits);
    field("files_changed", self.FilesChanged);
    field("insertions", self.Insertions);
    field("deletions", self.Deletions);
    field("generated_at", self.GeneratedAt);
    field("error", self.Error);
  }
};

// The task's patch folder: its key made safe for one path element, plus ".patches", in the log folder.
std::string PatchDir(std::string_view task_key);

// Exports `base..branch` of the repository in `repo_dir`, or of the repository's bare mirror when that is
// empty. Every failure is reported in the answer.
PatchSet GeneratePatches(const Context& ctx, std::string_view task_key, std::string_view repo_name,
                         std::string_view base_branch, std::string_view branch, std::string_view repo_dir);

// What GeneratePatches reads before it writes anything: the folder and git's four answers.
struct PatchSources final : runner::PatchReading {
  std::string TaskKey;
  std::string BaseBranch;
  std::string BranchName;
  std::string Folder;
  bool FolderFound = false;
  gitops::GitResult Verified;
  gitops::GitResult Count;
  gitops::GitResult Mbox;
  gitops::GitResult Stat;
};

// GeneratePatches is the one after the other.
PatchSources ReadPatchSources(const Context& ctx, std::string_view task_key, std::string_view repo_name,
                              std::string_view base_branch, std::string_view branch,
                              std::string_view repo_dir);
PatchSet WritePatches(const Context& ctx, const PatchSources& read);

// What the task's patch folder holds now.
PatchSet ListPatches(std::string_view task_key);

// The absolute path of one patch file of the task, or "" for a name that is not one.
std::string GetPatchPath(std::string_view task_key, std::string_view filename);

// UTC as 2024-05-01T10:00:00+00:00, with six digits of microseconds when they are not zero.
std::string PyIsoTime(Time time);

// The runner's patch seam.
class Patches final : public runner::Patches {
 public:
  std::optional<runner::PatchSummary> GeneratePatches(const Context& ctx, const runner::Runner& runner,
                                                      std::string_view task_key, std::string_view repo_name,
                                                      std::string_view base_ref, std::string_view branch,
                                                      std::string_view worktree) override;
  std::shared_ptr<const runner::PatchReading> ReadPatches(const Context& ctx, const runner::Runner& runner,
                                                          std::string_view task_key,
                                                          std::string_view repo_name,
                                                          std::string_view base_ref, std::string_view branch,
                                                          std::string_view worktree) override;
  std::optional<runner::PatchSummary> WritePatches(const Context& ctx, const runner::Runner& runner,
                                                   const runner::PatchReading& read) override;
};

}  // namespace qv::patches
