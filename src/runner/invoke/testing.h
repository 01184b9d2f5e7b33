#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backends/vendors/registry.h"
#include "runner/invoke/run_agent.h"
#include "runner/testing.h"

namespace qv::test {

// A task with a run and a folder to invoke agents for. Codex has no servers of its own.
class InvocationFixture : public RunnerFixture {
 protected:
  InvocationFixture() { agent_.Always({.Contains = "mcp list --json"}, Script().Print("[]")); }

  runner::AgentInvocation For(std::string_view vendor) const {
    return {.Backend = &vendors::Get(vendor),
            .WorktreePath = work_.Path(),
            .Prompt = "Do the work.",
            .Model = "some/model",
            .TaskID = task_,
            .RunID = run_,
            .ClaudeMode = "max",
            .TaskKey = "AB-1"};
  }

  // Each as "<stream>: <line>".
  std::vector<std::string> LogLines() const {
    return Transform(Events(task_, "log_line"), [](const json::Value& event) {
      return event["stream"].String() + ": " + event["line"].String();
    });
  }

  ScopedSecrets secrets_;
  const TempDir work_;
  const int64_t task_ = db_.InsertTask({{"task_key", "AB-1"}});
  const int64_t run_ = db_.Insert("task_runs", {{"task_id", task_}, {"attempt", 1}});
};

}  // namespace qv::test
