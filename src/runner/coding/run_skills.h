#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backends/vendors/result.h"
#include "base/context.h"
#include "base/result.h"
#include "runner/coding/run.h"
#include "runner/rotation/rotation.h"
#include "skills/kit/kit.h"
#include "skills/lookup/find.h"

namespace qv::runner::coding {

// The skill that a task calls and the kit that goes with it, as the registry and the libraries have them.
struct FoundSkills {
  Result<std::optional<skills::CalledSkill>> Called;
  Result<skills::SkillKit> Kit;  // Looked for once the called skill is found.
};

// Only reads, so that a run can look for them before its worktree is there; what went wrong fails the run
// where RunSkills::Prepare takes it.
FoundSkills FindSkills(const Context& ctx, const CodingRun& run);

// The skill that a task calls and the kit that goes with it.
class RunSkills {
 public:
  RunSkills(const CodingRun& run, const AgentState& agent) : run_(run), agent_(agent) {}

  // Installs the found kit in the worktree and gives the skills' block for the prompt; what went wrong in
  // finding them is its error.
  Result<std::string> Prepare(std::string_view worktree, FoundSkills found);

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
