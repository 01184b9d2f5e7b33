#pragma once

#include "runner/core/seams.h"

namespace qv::workflows {

// What the runner asks of workflows about each task. For a task of no workflow, and on any failed read,
// every answer is the neutral one, so the runner treats the task like any other.
class WorkflowSeam final : public runner::WorkflowPhase {
 public:
  // Hands the run to the engine; a failure is logged.
  void AfterRun(const Context& ctx, const runner::Runner& runner, int64_t task_id, bool success) override;
  // The newest agent session of an earlier task of the same workflow and vendor, never a fan-out member's.
  std::string InheritedSession(const Context& ctx, const runner::Runner& runner, int64_t task_id) override;
  runner::WorkflowShip ShipPolicy(const Context& ctx, const runner::Runner& runner, int64_t task_id) override;
  // The coding step task whose worktree this one shares, unless it is this one.
  std::string WorktreeOwner(const Context& ctx, const runner::Runner& runner, int64_t task_id) override;
};

}  // namespace qv::workflows
