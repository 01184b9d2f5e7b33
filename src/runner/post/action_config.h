#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/collections.h"

namespace qv::runner {

// What a task asks to follow it.
struct PostAction {
  std::string Type = "none";  // Or "script", "skill" or "task". Any other does nothing either.
  std::string Trigger;
  int64_t ID = 0;                 // Of the script task, the skill or the task.
  StringMap<std::string> Params;  // For a skill.

  // After a success, unless the trigger is "always" or "on_failure".
  bool Fires(bool succeeded) const;
};

// Uses whatever of the JSON can be read. The older column's script stands in for an action without a type.
PostAction ParsePostAction(std::string_view json_text, int64_t legacy_script_id);

}  // namespace qv::runner
