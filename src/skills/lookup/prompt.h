#pragma once

#include <string>
#include <string_view>

#include "skills/format/skill.h"
#include "skills/lookup/params.h"

// A skill as text for a prompt. `installed_dir` is where the agent finds the skill's files, relative to its
// working directory. Without one, the Markdown files among them are inlined as far as they fit.
namespace qv::skills {

// For a skill that is called with arguments: lists the values bound to its parameters.
std::string RenderCalledSkillBlock(const Skill& skill, const ParamValues& task_values,
                                   const ParamValues& operator_defaults, std::string_view installed_dir = {});

// For a skill that is attached to a task: lists its inputs for the agent to take from the task.
std::string RenderAttachedSkillBlock(const Skill& skill, std::string_view installed_dir = {});

// The heading of the skills that an agent may load by itself. It names `skills_dir`, if given.
std::string CatalogHeader(std::string_view skills_dir = {});

// One skill under that heading, with its line feed.
std::string CatalogLine(const Skill& skill);

}  // namespace qv::skills
