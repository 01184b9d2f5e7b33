#pragma once

#include <string>
#include <vector>

#include "runner/light/reach.h"
#include "runner/light/skill_set.h"
#include "runner/light/task.h"
#include "runner/light/tools.h"
#include "runner/light/workplace.h"

namespace qv::runner::light {

// What a run takes over from earlier ones.
struct Inheritance {
  std::string Session;  // To resume; "" for a fresh one.
  std::vector<std::string> PinnedInputs;
};

// What the agent is told and what it may use.
struct Briefing {
  std::string Prompt;
  light::Tools Tools;
  std::vector<std::string> TurnImages;  // New from the image watch.
  std::string Messages;  // The operator's, now in the prompt. Hand them back if no agent gets to read it.
};

Briefing Brief(const Task& task, const Workplace& place, const Reach& reach, const SkillSet& skill_set,
               const Inheritance& inherited);

}  // namespace qv::runner::light
