#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qv::runner {

// Where the work of a coding run lies, for an agent that is to look at it.
struct PostActionSource {
  std::string Branch;  // Empty for the flow "untracked".
  std::string Base;    // The revision that the run started from.
  std::string Flow;
  bool Local = false;
  std::string Worktree;                  // Of a hosted repository with the flow "untracked".
  std::vector<std::string> Preexisting;  // What was uncommitted in a local checkout before the run.
  bool InPlace = false;                  // The reader works in the run's own checkout.
};

// The prompt block "## Changes to review"; "" when there is nothing to point at.
std::string ReviewTargetBlock(std::string_view task_key, const PostActionSource& source);

}  // namespace qv::runner
