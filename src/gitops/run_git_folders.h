#pragma once

#include <string>
#include <string_view>
#include <vector>

// What a run may write of the git folders of the checkout it works in. A repository whose git folder is the
// checkout's own is the run's to write whole. A task worktree's repository is its mirror, which every task of
// the repository shares: its configuration, which names the remote and the programs, its shared refs and
// the records of the other worktrees are read-only to the run, which writes only its worktree's own git
// folder, the object store, and the folder of the task branches with their reflogs.
namespace qv::gitops {

struct RunGitFolders {
  std::vector<std::string> Write;
  // Readable, and written only where Write opens it again.
  std::vector<std::string> Read;
};

// For a checkout whose git folder is `git_dir` and whose common folder is `common_dir`, both absolute as
// git gave them and found to be the checkout's own. Makes the folders of the task branches where they are
// missing, so that they can be opened to the run.
RunGitFolders GitFoldersOfRun(std::string_view git_dir, std::string_view common_dir);

}  // namespace qv::gitops
