#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "skills/format/skill.h"

// Measures whether a model that sees a skill in its catalogue loads it for the right requests.
namespace qv::skills {

struct TriggerCase {
  std::string Prompt;
  bool ShouldTrigger = false;

  static void Fields(auto& self, auto&& field) {
    field("prompt", self.Prompt);
    field("should_trigger", self.ShouldTrigger);
  }
};

struct TriggerResult {
  TriggerCase Case;
  bool Triggered = false;

  bool Pass() const { return Triggered == Case.ShouldTrigger; }

  static void Fields(auto& self, auto&& field) {
    TriggerCase::Fields(self.Case, field);
    field("triggered", self.Triggered);
    field("pass", self.Pass());
  }
};

struct TriggerEval {
  std::vector<TriggerResult> Results;
  double PassRate = 0;  // In per cent.
};

// The first 50 cases, and at least one, of the skill's evals/triggers.json.
Result<std::vector<TriggerCase>> LoadTriggerCases(const Skill& skill, Links links);

using AskModel = std::function<Result<std::string>(const Context& ctx, std::string_view prompt)>;

// Asks about one case after the other. The first failure ends the eval.
Result<TriggerEval> RunTriggerEval(const Context& ctx, const Skill& skill, std::span<const TriggerCase> cases,
                                   const AskModel& complete);

}  // namespace qv::skills
