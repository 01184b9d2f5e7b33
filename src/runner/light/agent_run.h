#pragma once

#include <string_view>

#include "runner/invoke/invocation.h"
#include "runner/light/skill_set.h"
#include "runner/light/task.h"
#include "runner/light/workplace.h"

// The run itself, from the opening of its row to the end of the task. Both answer whether that is "test".
namespace qv::runner::light {

// `invocation` lacks only its run and its new session. `messages` are the operator's in its prompt.
bool RunAgentOnce(const Task& task, const Workplace& place, SkillSet& skill_set, AgentInvocation invocation,
                  std::string_view messages);

// For a watch that has nothing to look at yet: `answer` is the result, and no agent starts.
bool AnswerWithoutAgent(const Task& task, const Workplace& place, std::string_view answer);

}  // namespace qv::runner::light
