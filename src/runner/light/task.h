#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "runner/core/rows.h"
#include "runner/core/runner.h"
#include "runner/core/status.h"
#include "runner/core/task_log.h"
#include "skills/kit/notice.h"
#include "skills/lookup/find.h"

// The steps of a light run. Only run_light.h is for callers.
namespace qv::runner::light {

// What is known of a task once it has been let in. No later step changes it.
struct Task {
  const Context& Ctx;
  const Runner& Worker;
  TaskRow Row;  // Its AgentVendor is never empty.
  std::string Kind;
  TaskLog Log;
  std::string ResultDir;
  std::optional<skills::CalledSkill> Called;
  skills::BoundSkill EarlierSkill;  // The one that a continued task followed.

  bool IsSkill() const { return Kind == "skill"; }
  bool IsResearch() const { return Kind == "research"; }
  bool IsAdmin() const { return Kind == "admin"; }
  bool IsImageWatch() const { return Called && Called->Skill.Name == "image2text"; }
  bool IsGitCapable() const { return Called ? Called->Skill.Git : IsAdmin(); }
  const skills::Skill* Skill() const { return Called ? &Called->Skill : nullptr; }

  // An event of no run.
  void Emit(std::string_view type, const events::Payload& payload) const {
    EmitRun(Ctx, Worker, Row.ID, 0, type, payload);
  }
};

}  // namespace qv::runner::light
