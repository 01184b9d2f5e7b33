#pragma once

#include <cstdint>
#include <optional>

#include "base/context.h"
#include "base/result.h"
#include "platform/db/db.h"
#include "workflows/workflow/definition.h"

namespace qv::workflows {

// The id of the installed, enabled skill that a light step runs; nothing for a step of another kind. A skill
// that is missing or disabled, and any failed read, is an error of both kErrWorkflowNotAllowed and
// kErrStepSkillUnavailable.
Result<std::optional<int64_t>> StepSkill(const Context& ctx, db::Execer& db, const workflow::Step& step);

}  // namespace qv::workflows
