/*
 * Finds the skills a task uses, puts them into the prompt and the worktree, and records their use.
 * FindSkills does the lookups and keeps their errors inside its result; Prepare raises them,
 * installs the kit and returns the prompt block. NoteAutoUses relies on the kit that Prepare
 * stored.
 */
#include "runner/coding/run_skills.h"

#include <optional>
#include <utility>
#include <vector>

#include "base/text.h"
#include "platform/db/db.h"
#include "skills/kit/auto_use.h"
#include "skills/kit/usage.h"
#include "skills/lookup/find.h"
#include "skills/lookup/params.h"
#include "skills/lookup/prompt.h"

namespace qv::runner::coding {

FoundSkills FindSkills(const Context& ctx, const CodingRun& run) {
  db::Execer* const db = &run.Worker.Pool;
  FoundSkills found{.Called = skills::ResolveTaskSkill(ctx, db, run.Task.ID)};
  if (found.Called) {
    const std::optional<skills::CalledSkill>& called = *found.Called;
    // Looked up only if the called skill was resolved. Otherwise Prepare returns that error before
    // it reads Kit.
    found.Kit = skills::PrepareSkillKit(ctx, db, run.Task.ID, called ? &called->Skill : nullptr);
  }
  return found;
}

Result<std::string> RunSkills::Prepare(std::string_view worktree, FoundSkills found) {
  const std::optional<skills::CalledSkill> called = TRY(std::move(found.Called));
  std::string block;
  if (called) {
    const skills::SkillParamDefaults defaults =
        skills::LoadSkillParamDefaults(run_.Ctx, &run_.Worker.Pool, run_.Worker.Log);
    block = skills::RenderCalledSkillBlock(called->Skill, called->Values, defaults.For(called->Skill));
  }

  kit_ = TRY(std::move(found.Kit));
  // Recorded under run ID 0, since Prepare is not given an attempt's ID.
  Record(0, kit_.Uses());
  // Without an active kit, the block holds the called skill alone, or is empty if there is none.
  if (!kit_.Active()) return block;

  const std::string& vendor = agent_.Backend->Vendor();
  for (const std::string& line : kit_.Install(worktree, vendor)) run_.Log.Print("\n{}\n", line);
  if (const std::string kit_block = kit_.PromptBlock(); !kit_block.empty()) {
    // Trim removes the leading blank lines that an empty block would leave.
    block = Trim(block + "\n\n" + kit_block);
  }
  run_.Emit("skill_catalog", kit_.EventPayload(vendor));
  return block;
}

void RunSkills::NoteAutoUses(int64_t run_id, const vendors::AgentResult& result,
                             std::string_view session_id) {
  const std::vector<skills::SkillUse> uses =
      kit_.NewAutoUses(agent_.Backend->Vendor(), result.RawOutput, session_id);
  for (const skills::SkillUse& use : uses) run_.Log.Write(skills::AutoUseLog(use.Name));
  Record(run_id, uses);
}

void RunSkills::Record(int64_t run_id, const std::vector<skills::SkillUse>& uses) const {
  skills::RecordSkillUses(run_.Ctx, &run_.Worker.Pool, run_.Task.ID, run_id, agent_.Backend->Vendor(),
                          agent_.Model, uses);
}

}  // namespace qv::runner::coding
