/*
 * Reads a stored action leniently and reduces it to one type and one id, with "none" for whatever
 * lacks a usable id.
 */
#include "runner/post/action_config.h"

#include <utility>

#include "base/json.h"
#include "base/text.h"

namespace qv::runner {
namespace {

struct StoredAction {
  PostAction Action;
  int64_t ScriptID = 0;
  int64_t SkillID = 0;

  static void Fields(auto& self, auto&& field) {
    field("type", self.Action.Type);
    field("trigger", self.Action.Trigger);
    field("id", self.Action.ID);
    field("script_id", self.ScriptID);
    field("skill_id", self.SkillID);
    field("params", self.Action.Params);
  }
};

}  // namespace

bool PostAction::Fires(bool succeeded) const {
  const std::string trigger = TrimLower(Trigger);
  return trigger == "always" || (trigger == "on_failure" ? !succeeded : succeeded);
}

PostAction ParsePostAction(std::string_view json_text, int64_t legacy_script_id) {
  StoredAction stored;
  json::DecodeInto(json_text, stored).Ignore();
  PostAction action = std::move(stored.Action);
  // A script id wins over a skill id whatever the type: script_id 4 and skill_id 9 give a skill
  // action the id 4.
  if (action.ID < 1) action.ID = stored.ScriptID >= 1 ? stored.ScriptID : stored.SkillID;
  action.Type = Or(TrimLower(action.Type), "none");
  if (action.Type == "none" && legacy_script_id > 0) {
    action.Type = "script";
    action.ID = legacy_script_id;
  }
  // Comes after the older script's turn, so a task action without an id ends as "none" and does
  // not run that script.
  if (action.ID < 1) action.Type = "none";
  return action;
}

}  // namespace qv::runner
