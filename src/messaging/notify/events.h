#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/decimal.h"

// What the operator is told about a task. Costs are in US dollars.
namespace qv::notify {

struct TaskStart {
  std::string TaskKey{};
  std::string Title{};
  std::string RepoName{};
  std::string Mode{};  // "autonomous" or "interactive".
  std::string Vendor{};
  std::string Model{};
};

struct TaskSuccess {
  std::string TaskKey{};
  std::string GitFlow{};  // "branch", "commit", "patch" or "untracked".
  std::string PRURL{};
  int64_t Attempts = 0;
  int64_t Turns = 0;
  Decimal Cost{};
  int64_t DurationMs = 0;
  std::string RepoName{};
  std::string Vendor{};
  std::string Model{};
  std::string SessionID{};
  std::string AgentVendor{};    // Whose session that is.
  std::string Review{};         // The summary of the review loop.
  std::string ScheduleName{};   // Set when a schedule started the task.
  std::string ResultExcerpt{};  // See ScheduleDigest.
};

struct TaskFailed {
  std::string TaskKey{};
  std::string RepoName{};
  std::string ErrorContext{};
  int64_t Attempts = 0;
  Decimal Cost{};
};

struct ModelSwitch {
  std::string TaskKey{};
  std::string RepoName{};
  std::string FromVendor{};
  std::string FromModel{};
  std::string FromBilling{};
  std::string ToVendor{};
  std::string ToModel{};
  std::string ToBilling{};
  int64_t StepFrom = 0;  // Rotation steps count from 1.
  int64_t StepTo = 0;
  std::string Reason{};
};

struct WaitingForQuota {
  std::string TaskKey{};
  std::string RepoName{};
  Time Until{};
};

struct BudgetWarning {
  std::string TaskKey{};
  std::string RepoName{};
  std::string Reason{};
  Decimal CumCost{};
  int64_t CumWallMs = 0;
  std::optional<Decimal> MaxCost{};
  std::optional<int64_t> MaxWall{};
};

struct BudgetExceeded {
  std::string TaskKey{};
  std::string RepoName{};
  std::string Reason{};
  Decimal CumCost{};
  int64_t CumWallMs = 0;
};

struct Violation {
  std::string Kind{};
  std::string Detail{};
  std::string Severity{};
};

struct PreflightBlocked {
  std::string TaskKey{};
  std::vector<Violation> Violations{};
};

struct ReviewHandoff {
  std::string TaskKey{};
  std::string RepoName{};
  std::string Reason{};
  int64_t Rounds = 0;
  std::vector<std::string> Open{};  // The blocking findings.
  bool Held = false;                // The work was not pushed and stays in the task's worktree.
};

struct TaskStateChanged {
  std::string TaskKey{};
  bool Final = false;
};

struct OperatorMessage {
  std::string FromTaskKey{};
  std::string Subject{};
  std::string Body{};
  std::string Kind{};
};

}  // namespace qv::notify
