/*
 * Decides which folders a repository walk leaves out, and checks that a requested subfolder lies
 * within the worktree.
 */
#include "context/repomap/folders.h"

#include "base/collections.h"
#include "base/path.h"
#include "base/text.h"
#include "context/repomap/repomap.h"
#include "os/fs.h"

namespace qv::repomap {

bool IsSkippedFolder(std::string_view name) {
  if (name.starts_with('.')) return !IsOneOf(name, {".github", ".claude"});
  return IsOneOf(name, {"node_modules", "__pycache__", "venv", "env", "dist", "build", "out", "target", "bin",
                        "obj", "coverage", "vendor", "third_party", "worktrees"});
}

// Returns the request with forward slashes and no trailing one, as "src\api\" gives "src/api", or
// "" when it is refused.
std::string SafeSubdir(std::string_view worktree, std::string_view request) {
  const std::string slashed = ReplaceAll(Trim(request), "\\", "/");
  if (worktree.empty() || slashed.empty() || slashed.starts_with('/') || path::IsAbs(slashed)) return {};

  const std::string candidate(TrimRight(slashed, "/"));
  const std::string root = os::ResolveExisting(worktree);
  // Both sides are resolved before they are compared, so a link or ".." that leads out of the
  // worktree is refused. The result is still the name asked for, not the resolved one.
  return path::IsWithin(root, os::ResolveExisting(path::Join(root, candidate))) ? candidate : "";
}

}  // namespace qv::repomap
