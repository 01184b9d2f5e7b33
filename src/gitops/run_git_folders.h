#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "gitops/run_boundary/run_boundary.h"

// What a run may write of the git folders of the checkout it works in. A repository whose git folder is the
// checkout's own is the run's to write whole. A task worktree's repository is its mirror, which every task of
// the repository shares: its configuration, which names the remote and the programs, its shared refs and
// the records of the other worktrees are read-only to the run, which writes only its worktree's own git
// folder, its own task branch and new objects in a store of its own, which borrows the mirror's. The mirror
// keeps every task's branch in one folder, so the run finds a folder of its own there, which holds its branch
// alone, and the worker moves the branch in the mirror to where the run left it once the run has ended.
namespace qv::gitops {

// For a checkout whose git folder is `git_dir` and whose common folder is `common_dir`, both absolute as
// git gave them and found to be the checkout's own. Makes the folders of the task branches where they are
// missing, and, for a worktree of a shared mirror that stands on its task branch, the run's own folders for
// the branch and its reflog as `own` below `root`, a folder of the run's: they hold the branch as it is now.
RunGitFolders GitFoldersOfRun(const Context& ctx, std::string_view git_dir, std::string_view common_dir,
                              std::string_view root, std::string_view own);

// The same for the checkout `dir`, where a commit in it is written: a folder at the top of its working tree,
// or one of `repositories`, the roots of the registered local repositories, which may lie below it. None when
// git cannot tell within `limit`, for a folder that merely lies inside another checkout, as a result folder
// may (that checkout's git folder is not the run's to write), and for a git folder that the tree only names.
RunGitFolders GitFoldersOfCheckout(const Context& ctx, const std::string& dir,
                                   const std::vector<std::string>& repositories, std::string_view root,
                                   std::string_view own, Duration limit);

// Once the run has ended, takes into the mirror's store those of the objects in the run's own store that the
// run's new commits on the branch and its worktree's index need, each checked to be what its id says, and
// removes the run's store; then moves the task branch in its mirror to the commit that the run left in its
// own folder. The branch stays where the run left it as it was, or removed it. Fails for a text that is no
// commit id, for objects that are not what their ids say or that name objects neither store holds, for a
// commit that the mirror lacks and for a branch that moved in the mirror meanwhile.
Status TakeBackBranch(const Context& ctx, const RunBranch& branch);

}  // namespace qv::gitops
