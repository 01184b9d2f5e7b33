/*
 * Binds the called skill's parameters, with stored defaults filling in, and starts the watch with
 * the result. A watch that cannot start returns its error and no opening line.
 */
#include "runner/light/image_watch.h"

#include <fmt/format.h>

#include "base/collections.h"
#include "base/text.h"
#include "skills/lookup/params.h"

namespace qv::runner::light {

Result<std::string> StartImageWatch(const Task& task) {
  const Runner& runner = task.Worker;
  const auto& [skill, values] = *task.Called;
  const skills::ParamValues defaults =
      skills::LoadSkillParamDefaults(task.Ctx, &runner.Pool, runner.Log).For(skill);
  const skills::ParamBinding binding = skills::BindParamsWith(skill, values, defaults);

  WatchStart start{
      .TaskID = task.Row.ID, .TaskKey = task.Row.TaskKey, .Skill = skill.Name, .ResultDir = task.ResultDir};
  // In a bound parameter, Default holds the value to use.
  for (const skills::SkillParam& param : binding.Bound) start.Params[param.Name] = param.Default;
  TRY(runner.Caps.WatchOrFree().StartWatch(task.Ctx, runner, start));
  // A mode of " AUTO " reads "auto", and so does a missing one. This fallback shapes the line
  // only; the watch has already been given the parameters unchanged.
  return fmt::format("Watching `{}` in {} mode.", Trim(FindOr(start.Params, "folder")),
                     Or(TrimLower(FindOr(start.Params, "mode")), "auto"));
}

}  // namespace qv::runner::light
