#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"

// What an agent leaves in a repository's git folder runs later in git that the worker does not start: the
// operator's own, in the checkout or a terminal. So the hooks and the configuration are watched while an
// agent runs, and put back afterwards as they were.
//
//   GitFolderWatch watch = GitFolderWatch::Begin(ctx, {worktree});
//   ... the agent runs ...
//   for (const std::string& undone : watch.Undo()) ...
namespace qv::gitops {

class GitFolderWatch {
 public:
  // Records, for each checkout that is a repository, its git folder's hooks and configuration files, and
  // those of the checkout's own worktree folder. Runs that overlap in one repository share the record of the
  // first, so that one run never takes another's leavings for the operator's.
  static GitFolderWatch Begin(const Context& ctx, std::span<const std::string> checkouts);

  GitFolderWatch() = default;
  GitFolderWatch(GitFolderWatch&&) noexcept = default;
  GitFolderWatch& operator=(GitFolderWatch&&) noexcept = default;
  ~GitFolderWatch();

  // Removes each hook that was added and puts back each hook and configuration file that was changed or
  // removed. Gives what was undone, such as "hooks/pre-commit" or "config: core.fsmonitor", each with the
  // folder that it lies in. A configuration that is no file of its own is put back unread and named whole;
  // one whose settings cannot be listed is named with why; one whose bytes could not be kept beforehand is
  // left as it is, and named as not undone.
  std::vector<std::string> Undo() const;

  struct Record;

 private:
  std::vector<std::shared_ptr<const Record>> records_;
};

}  // namespace qv::gitops
