#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/collections.h"
#include "base/context.h"
#include "platform/db/db.h"
#include "skills/format/skill.h"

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

// `params` with the base revision as "since", if the skill declares that parameter and it has no value yet.
StringMap<std::string> FillSinceParam(StringMap<std::string> params,
                                      std::span<const skills::SkillParam> declared,
                                      const PostActionSource& source);

// The task branch that the child of a post action is to look at; "" for any other task.
std::string PostActionParentBranch(const Context& ctx, db::Execer& db, int64_t task_id);

}  // namespace qv::runner
