#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "context/reporefs/reporefs.h"
#include "context/taskscope/taskscope.h"
#include "context/workspace/workspace.h"
#include "runner/coding/run.h"

// What a task may reach beyond its own checkout. Each step reports what it found, and none fails.
namespace qv::runner::coding {

workspace::Result ResolveWorkspace(const CodingRun& run, std::string_view worktree);
reporefs::Result ResolveRepoRefs(const CodingRun& run);
taskscope::Scope ResolveScope(const CodingRun& run, std::string_view worktree,
                              const workspace::Result& workspace, const reporefs::Result& refs);
// The prompt blocks of the backlog folders that the task names.
std::string ResolveBacklogRefs(const CodingRun& run);

}  // namespace qv::runner::coding
