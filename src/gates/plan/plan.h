#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

// The plan that an interactive task's agent proposes before it writes code, as the operator approves it.
namespace qv::plan {

struct PlanStep {
  int64_t N = 0;
  std::string Desc;
};

struct Plan {
  std::string Summary;
  std::string Approach;
  std::vector<PlanStep> Steps;
  std::vector<std::string> FilesToTouch;
  std::vector<std::string> Risks;
  std::string AcceptanceCheck;
  std::string ParseError;  // Empty when the answer was understood.
  std::string RawTail;     // The end of an answer that was not.
  bool Parsed = false;

  // The object that is stored on the planning run and sent in events.
  json::Object ToMap() const;
};

// The agent's answer as a plan. Never fails: an answer that is not one gives a ParseError.
Plan ParsePlanOutput(std::string_view text);

// The prompt of the read-only planning run.
std::string BuildPlanPrompt(std::string_view repo_name, std::string_view task_key, std::string_view title,
                            std::string_view description, std::string_view acceptance);

// The approved plan as a binding block of the implementation prompt.
std::string RenderPlanForImplementation(const Plan& plan);

// A decoded value as plan text: null as "", true as "True", 42.0 as "42", objects as compact JSON.
std::string StringOf(const json::Value& value);

}  // namespace qv::plan
