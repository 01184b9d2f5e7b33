#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "platform/sandbox/sandbox.h"

// What a run may write of the git folders of the checkout it works in. A repository whose git folder is the
// checkout's own is the run's to write whole. A task worktree's repository is its mirror, which every task of
// the repository shares: its configuration, which names the remote and the programs, its shared refs and
// the records of the other worktrees are read-only to the run, which writes only its worktree's own git
// folder, the object store, and its own task branch. The mirror keeps every task's branch in one folder, so
// the run finds a folder of its own there, which holds its branch alone, and the worker moves the branch in
// the mirror to where the run left it once the run has ended.
namespace qv::gitops {

// The task branch of a shared mirror that a run writes in a folder of its own.
struct RunBranch {
  std::string CommonDir;
  std::string Ref;  // "refs/heads/agent/…"
  std::string Tip;  // As the run began.
  // Where the run writes the branch: `File` below `Root`, a folder that the run cannot replace by a link.
  std::string Root;
  std::string File;
};

struct RunGitFolders {
  std::vector<std::string> Write;
  // Readable, and written only where Write or Shown opens it again.
  std::vector<std::string> Read;
  std::vector<sandbox::ShownFolder> Shown;
  std::optional<RunBranch> Branch;
};

// For a checkout whose git folder is `git_dir` and whose common folder is `common_dir`, both absolute as
// git gave them and found to be the checkout's own. Makes the folders of the task branches where they are
// missing, and, for a worktree of a shared mirror that stands on its task branch, the run's own folders for
// the branch and its reflog as `own` below `root`, a folder of the run's: they hold the branch as it is now.
RunGitFolders GitFoldersOfRun(const Context& ctx, std::string_view git_dir, std::string_view common_dir,
                              std::string_view root, std::string_view own);

// Moves the task branch in its mirror to the commit that the run left in its own folder, once the run has
// ended. Nothing is done where the run left it as it was, or removed it. Fails for a text that is no commit
// id, for a commit that the mirror lacks and for a branch that moved in the mirror meanwhile.
Status TakeBackBranch(const Context& ctx, const RunBranch& branch);

}  // namespace qv::gitops
