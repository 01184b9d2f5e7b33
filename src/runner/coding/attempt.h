#pragma once

#include <cstdint>
#include <string>

#include "backends/vendors/result.h"
#include "base/decimal.h"

namespace qv::runner::coding {

// One start of the agent, and its row of task_runs.
struct Attempt {
  int64_t Number = 0;     // From 1. A retry or a switch of model repeats it.
  bool IsBackup = false;  // It follows a switch of model.
  int64_t RunID = 0;
  std::string NewSessionID;  // Chosen beforehand, if the program accepts that.
  vendors::AgentResult Result;
  int64_t DurationMS = 0;
  Decimal Cost;  // As charged: zero under a subscription.

  // As the task log names it: "Backup attempt 2".
  std::string Label() const { return (IsBackup ? "Backup attempt " : "Attempt ") + std::to_string(Number); }
};

}  // namespace qv::runner::coding
