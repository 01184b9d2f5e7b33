/*
 * Turns a task key into a branch name, checks that a repository name can serve as one folder, and
 * makes a Local Root Folder setting absolute.
 */
#include "gitops/names.h"

#include "base/collections.h"
#include "base/text.h"
#include "os/fs.h"
#include "vault/key_files.h"

namespace qv::gitops {

std::string BranchName(std::string_view task_key) {
  // Outer spaces become dashes first and are then trimmed: " QVK 7/fix " goes through
  // "-QVK-7-fix-" to "agent/qvk-7-fix".
  return std::string(kTaskBranchPrefix) + ToLower(Trim(ReplaceEach(task_key, {{" ", "-"}, {"/", "-"}}), "-"));
}

Status CheckRepoName(std::string_view name) {
  if (IsOneOf(name, {"", ".", ".."}) || ContainsAnyChar(name, "/\\")) {
    return Error("repository name must be a single directory name");
  }
  return {};
}

Result<std::string> ResolveLocalRoot(std::string_view setting) {
  const std::string root = vault::ExpandHome(setting);
  if (root.empty()) {
    return Error(
        "Local repo has no Local Root Folder configured (set it on the repository form); here, give the "
        "repository its `gitea_url`");
  }
  return os::Abs(root);
}

}  // namespace qv::gitops
