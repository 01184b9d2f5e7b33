// The input is a workflow definition: the JSON array of its steps, as a template or a start request holds it.

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/path.h"
#include "fuzz/harness.h"
#include "workflows/workflow/definition.h"
#include "workflows/workflow/resolve.h"
#include "workflows/workflow/task_keys.h"

namespace qv::fuzz {
namespace {

// Each walk ends on a step that runs a task, or at the end, or with an error.
void CheckWalk(const workflow::Definition& definition, std::string_view from, const workflow::Facts& facts) {
  const workflow::ResolveResult result = workflow::Resolve(definition, from, facts);
  if (result.Err) {
    if (result.Err->Is(workflow::kErrLoopExhausted)) Require(!result.Walk.Exhausted.empty());
    return;
  }
  Require(result.Walk.Exhausted.empty() && !result.Walk.Edges.empty());
  if (result.Walk.Next == workflow::kEnd) return;
  const workflow::Step* next = workflow::Find(definition, result.Walk.Next);
  Require(next != nullptr && next->Kind != workflow::kCondition);
  for (const auto& [key, count] : result.Walk.Loops) Require(count >= 0 && count < 20);
}

void CheckValid(const workflow::Definition& definition) {
  Require(!definition.empty() && definition.size() <= workflow::kMaxSteps);
  for (const workflow::Step& step : definition) {
    Require(workflow::Find(definition, step.Key) == &step);
    if (step.Output) {
      std::string file = step.Output->File;
      std::ranges::replace(file, '\\', '/');
      Require(path::kSlash.IsLocal(file));
    }
    for (const std::string& key : workflow::StepTaskKeys("WF-1", 2, step)) Require(key.starts_with("WF-1-"));
  }
  workflow::SharedCoding(definition);

  for (const std::string_view outcome : {"succeeded", "failed"}) {
    workflow::Facts facts;
    for (const workflow::Step& step : definition) facts.StepOutcomes[step.Key] = outcome;
    CheckWalk(definition, "", facts);
    for (const workflow::Step& step : definition) CheckWalk(definition, step.Key, facts);
  }
}

}  // namespace

void Run(std::string_view input) {
  Result<workflow::Definition> decoded = json::Decode<workflow::Definition>(input);
  if (!decoded) return;
  workflow::Definition definition = std::move(*decoded);
  workflow::Clean(definition);

  // A stored definition reads back as it was stored; the writer stores invalid UTF-8 as U+FFFD, so what is
  // compared is the stored text. Cleaning it again settles at once: only a default label that ends in a
  // blank (of a key that ends in "_") loses that blank the second time.
  const std::string stored = json::Encode(definition);
  workflow::Definition again = json::Decode<workflow::Definition>(stored).value();
  RequireEqual(json::Encode(again), stored);
  workflow::Clean(again);
  const std::string settled = json::Encode(again);
  workflow::Clean(again);
  RequireEqual(json::Encode(again), settled);

  const Status valid = workflow::Validate(definition);
  Require(valid.has_value() || !valid.error().Message().empty());
  if (valid) CheckValid(definition);
}

}  // namespace qv::fuzz
