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
  int64_t Retry = 0;      // How often the attempt was started before on the same model.
  int64_t RunID = 0;
  std::string NewSessionID;  // Chosen beforehand, if the program accepts that.
  vendors::AgentResult Result;
  int64_t DurationMS = 0;
  Decimal Cost;  // As charged: zero under a subscription.

  // As the task log names it: "Backup attempt 2", or "Attempt 1 (retry 1)" when it is started again.
  std::string Label() const {
    std::string label = (IsBackup ? "Backup attempt " : "Attempt ") + std::to_string(Number);
    if (Retry > 0) label += " (retry " + std::to_string(Retry) + ")";
    return label;
  }
};

}  // namespace qv::runner::coding
