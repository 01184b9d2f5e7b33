/*
 * Finds the skill of a light step by name among the enabled ones.
 */
#include "workflows/core/step_skill.h"

#include "base/text.h"
#include "workflows/core/errors.h"

namespace qv::workflows {

Result<std::optional<int64_t>> StepSkill(const Context& ctx, db::Execer& db, const workflow::Step& step) {
  if (step.Kind != workflow::kLight) return std::optional<int64_t>();
  Result<std::optional<int64_t>> id =
      db.QueryOptional<int64_t>(ctx, "SELECT id FROM skills WHERE name = $1 AND enabled", step.Skill);
  // A failed read and a missing row both fall through to the one error below, which carries both
  // kinds.
  if (id && *id) return *id;
  return Errorf("{} ({}): the skill {} of step {} is not installed or disabled", kErrWorkflowNotAllowed,
                kErrStepSkillUnavailable, Quoted(step.Skill), Quoted(step.Key));
}

}  // namespace qv::workflows
