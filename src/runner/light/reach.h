#pragma once

#include <string>
#include <vector>

#include "runner/light/task.h"
#include "runner/light/workplace.h"

namespace qv::runner::light {

// What the agent may reach from its workplace, and the prompt blocks that say so.
struct Reach {
  std::string RepoBlock;
  std::string Workspace;
  std::string ReferencedRepos;
  std::string Backlog;
  bool HasRepoRefs = false;
  std::vector<std::string> AddDirs;
  std::vector<std::string> ReadDirs;
};

// Never fails: what cannot be looked up is left out.
Reach ResolveReach(const Task& task, const Workplace& place);

}  // namespace qv::runner::light
