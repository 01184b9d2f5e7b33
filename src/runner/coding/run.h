#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/collections.h"
#include "base/context.h"
#include "base/sync.h"
#include "platform/events/events.h"
#include "runner/core/rows.h"
#include "runner/core/runner.h"
#include "runner/core/task_log.h"

// The coding run. pipeline.cpp puts its parts together; all of them live on the thread of the run's job.
namespace qv::runner::coding {

// What is fixed when a run starts. Whatever changes belongs to one of the run's parts.
struct CodingRun {
  const CancelScope& Ctx;
  const Runner& Worker;
  TaskRow Task;
  RepoRow Repo;
  Seams Seam;  // Only Review may be null.
  std::optional<int64_t> MaxTurns;
  StringMap<std::string> SecretEnv;
  TaskLog Log;
  // Set once the worktree's set-up waits on git, or is over: the work-kind classification starts its program
  // then. May be null.
  std::shared_ptr<Event> SetUpWaits;

  // The task's own choice, whatever a rotation has switched to since.
  std::string Vendor() const;
  std::string Model() const;

  bool IsLocal() const { return Repo.IsLocal(); }
  bool FlowIs(std::string_view flow) const { return Task.GitFlow == flow; }
  // False for the flow "untracked".
  bool Commits() const;
  bool RunsOwnChecks() const;
  bool VerifierOff() const { return Task.SkipVerify || RunsOwnChecks(); }
  // An interactive task waits for its plan to be approved before its first attempt, unless it continues.
  bool MeetsPlanGate() const;

  void Emit(std::string_view type, const events::Payload& payload, int64_t run_id = 0) const;

  // Some cancels only write the task's status. Both of these end Ctx when they come upon one.
  void SetStatus(std::string_view status) const;
  bool Stopped() const;
};

}  // namespace qv::runner::coding
