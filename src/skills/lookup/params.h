#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/collections.h"
#include "base/context.h"
#include "base/result.h"
#include "platform/db/db.h"
#include "platform/logging/logger.h"
#include "skills/format/skill.h"

// The values of a called skill's parameters: the task's, else the operator's defaults, else the skill's own.
namespace qv::skills {

// By parameter name, which matches without regard to case.
using ParamValues = StringMap<std::string>;

// A task's `skill_params`. A null is dropped and any other value that is no text stays as its JSON.
ParamValues DecodeParamValues(std::string_view json_text);

// In both lists `Default` carries the value.
struct ParamBinding {
  std::vector<SkillParam> Bound;       // Every declared parameter, in order.
  std::vector<SkillParam> Undeclared;  // The task's other values, by name.
  std::vector<std::string> Missing;    // The required ones without a value.
  StringMap<std::string> Sources;      // "task", "operator_default" or "skill_default" for each value.
};

// A required parameter never takes the skill's own default.
ParamBinding BindParamsWith(const Skill& skill, const ParamValues& task_values,
                            const ParamValues& operator_defaults);

inline constexpr std::string_view kParamDefaultsSetting = "skill_param_defaults";

struct SkillParamDefaults {
  StringMap<ParamValues> BySkill;  // By lower-case "name" or "library:name".

  // The values under the skill's qualified name override those under its plain one.
  ParamValues For(const Skill& skill) const;
};

// Reads the setting's object, or a JSON text that holds it. Blank and null give no defaults.
Result<SkillParamDefaults> ParseSkillParamDefaults(std::string_view json_text);

// A setting that is unreadable or invalid is logged and gives no defaults. `db` may be null.
SkillParamDefaults LoadSkillParamDefaults(const Context& ctx, db::Execer* db,
                                          const logging::Logger& log = logging::Default());

}  // namespace qv::skills
