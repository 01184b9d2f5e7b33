#pragma once

#include <optional>
#include <string>

#include "base/result.h"
#include "base/sync.h"
#include "gitops/auth.h"
#include "runner/light/task.h"

namespace qv::runner::light {

// Where the agent works: a checkout of the task's repository, or without one the result folder.
struct Workplace {
  std::string Dir;
  std::optional<RepoRow> Repo;      // Also absent when its row cannot be read.
  std::optional<Error> RepoUnread;  // Why the row of the task's repository could not be read, when it exists.
  std::string Branch;
  std::optional<gitops::AgentPush> Push;  // For an administration task.
  // The branch of a post action's parent, when it could not be checked out.
  std::string MissedBranch;
  Hold Worktree;  // Removes one that is not to outlive the run.

  std::string RepoName() const { return Repo ? Repo->Name : ""; }
};

// Also creates the result folder.
Result<Workplace> PrepareWorkplace(const Task& task);

// Ties the agent to the repository and says what it may do with git; "" without a repository.
std::string RepoBlock(const Task& task, const Workplace& place, bool has_workspace);

}  // namespace qv::runner::light
