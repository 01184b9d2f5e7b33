#include "gitops/run_git_folders.h"

#include <string>
#include <utility>

#include "base/path.h"
#include "base/text.h"
#include "os/fs.h"

namespace qv::gitops {
namespace {

// `relative` below `common`, made where it is missing, when every folder on the way is a folder and none a
// link, which would open another place to the run; "" otherwise.
std::string PlainFolder(const std::string& common, std::string_view relative) {
  std::string folder = common;
  for (const std::string_view name : Split(relative, "/")) {
    folder = path::Join(folder, name);
    const auto info = os::Lstat(folder);
    if (info.Is(os::kErrNotExist) && os::Mkdir(folder)) continue;
    if (!info || !info->IsDir()) return {};
  }
  return folder;
}

}  // namespace

RunGitFolders GitFoldersOfRun(std::string_view git_dir, std::string_view common_dir) {
  const std::string common(common_dir);
  if (path::Equal(os::ResolveExisting(git_dir), os::ResolveExisting(common))) return {.Write = {common}};

  RunGitFolders folders{.Write = {std::string(git_dir)}, .Read = {common}};
  // A commit writes its objects, and on the task branch the branch and its reflog, which lie beside the
  // other tasks' branches.
  for (const std::string_view relative : {"objects", "refs/heads/agent", "logs/refs/heads/agent"}) {
    if (std::string folder = PlainFolder(common, relative); !folder.empty()) {
      folders.Write.push_back(std::move(folder));
    }
  }
  return folders;
}

}  // namespace qv::gitops
