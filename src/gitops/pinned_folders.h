#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "platform/proc/env.h"

// Where git finds a checkout's repository is written in files that an agent writes: the checkout's ".git"
// file and its git folder's "commondir". So while a run holds a pin of its checkouts, every git command that
// RunGit starts in one of them, or in a folder below it, is told the git folders that the checkout had when
// it was pinned, and a "commondir" that names another repository is put back before git reads it.
//
//   GitFolderPin pin = GitFolderPin::Pin(ctx, {worktree});
//   ... the agent runs; the worker's git in the worktree stays in its repository ...
namespace qv::gitops {

class GitFolderPin {
 public:
  // Notes the git folders of each checkout that is a repository's working tree, at its top. Runs that
  // overlap in one checkout share the folders that the first noted, so that a later run never pins what an
  // earlier one's agent wrote. With `call_limit`, each git command there ends within it, or within the
  // shortest that the runs sharing the checkout gave, whatever it waits on in files that an agent wrote.
  static GitFolderPin Pin(const Context& ctx, std::span<const std::string> checkouts,
                          std::optional<Duration> call_limit = std::nullopt);

  GitFolderPin() = default;
  GitFolderPin(GitFolderPin&& other) noexcept;
  GitFolderPin& operator=(GitFolderPin&& other) noexcept;
  GitFolderPin(const GitFolderPin&) = delete;
  GitFolderPin& operator=(const GitFolderPin&) = delete;
  ~GitFolderPin();

  // The checkouts that this pin holds, at their real paths.
  const std::vector<std::string>& Checkouts() const { return checkouts_; }

 private:
  void Release();

  std::vector<std::string> checkouts_;
};

// Sets GIT_DIR, GIT_COMMON_DIR and GIT_WORK_TREE in `env` for a command that runs in `folder`, when a pin
// holds the checkout that it lies in, and puts back the git folder's "commondir" as it was noted, logging
// that; nothing otherwise. Gives the time limit of a command there, if the pin has one. Fails when the git
// folders that were noted are no longer there as the same folders, or the record cannot be put back: git
// would then work in another repository.
Result<std::optional<Duration>> ApplyPin(std::string_view folder, proc::Env& env);

// Whether the HEAD of the git folder that a pin holds for the checkout `folder` names `ref`, such as
// "refs/heads/agent/ab-1", as its file says in git's own form, so that "git symbolic-ref HEAD" would name it
// too. False where no pin holds the checkout, ApplyPin would refuse it, or the HEAD is no plain file that
// holds that ref alone, or the ref's own file below the common folder is no plain file that names a commit:
// only git tells then. Opens nothing but the HEAD and that file, through no link, and waits on no pipe.
bool PinnedHeadNames(std::string_view folder, std::string_view ref);

}  // namespace qv::gitops
