#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backends/vendors/result.h"
#include "base/result.h"
#include "runner/coding/run.h"
#include "runner/rotation/rotation.h"
#include "skills/kit/kit.h"

namespace qv::runner::coding {

// The skill that a task calls and the kit that goes with it.
class RunSkills {
 public:
  RunSkills(const CodingRun& run, const AgentState& agent) : run_(run), agent_(agent) {}

  // Installs the kit in the worktree and gives the skills' block for the prompt.
  Result<std::string> Prepare(std::string_view worktree);

  skills::SkillKit& Kit() { return kit_; }

  // Records the catalogue's skills that the agent loaded by itself, each once a run.
  void NoteAutoUses(int64_t run_id, const vendors::AgentResult& result, std::string_view session_id);

 private:
  void Record(int64_t run_id, const std::vector<skills::SkillUse>& uses) const;

  const CodingRun& run_;
  const AgentState& agent_;
  skills::SkillKit kit_;
};

}  // namespace qv::runner::coding
