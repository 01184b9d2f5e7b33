#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/decimal.h"
#include "base/result.h"
#include "runner/light/task.h"

// The one row of `task_runs` that a light run has.
namespace qv::runner::light {

Result<int64_t> OpenRunRow(const Task& task, std::string_view session_id = {});

struct RunRecord {
  int64_t DurationMS = 0;
  int64_t Turns = 0;
  std::optional<Decimal> Cost;
  std::string_view Output;  // Redacted.
  std::string_view SessionID;
  std::string_view ErrorLog;  // Why a failed run failed, redacted; empty keeps what the row has.
};

// Tries twice, also when the task's context has ended. A failure is logged.
void CloseRunRow(const Task& task, int64_t run_id, bool succeeded, const RunRecord& record);

// Whether the task was cancelled or its job stopped. The run must then go no further, and its row is closed.
bool CloseIfStopped(const Task& task, int64_t run_id, const RunRecord& record = {});

}  // namespace qv::runner::light
