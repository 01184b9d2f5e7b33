#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "backends/vendors/result.h"
#include "base/context.h"
#include "runner/core/rows.h"
#include "runner/core/runner.h"
#include "runner/core/task_log.h"
#include "runner/rotation/steps.h"

// Keeps a task off a vendor that is switched off or cannot be paid. The settings are read on every call.
namespace qv::runner {

// The two gates before any run, for the task's own vendor. One that refuses has set the task "failed" or
// "blocked" and told the operator, unless the task was cancelled or its job stopped meanwhile. VendorGate
// then also files the workflow's hook. BillingGate gives the mode to run in.
bool VendorGate(const Context& ctx, const Runner& runner, const TaskRow& task);
std::optional<std::string> BillingGate(const Context& ctx, const Runner& runner, const TaskRow& task,
                                       std::string_view model, std::string_view requested_mode);

// Whether a running task may turn to another model. A refusal is logged, also in `task_log`. `what` names
// the choice: "reviewer". The task's own vendor counts as switched on.
bool VendorEnabled(const Context& ctx, const Runner& runner, const TaskRow& task, const TaskLog& task_log,
                   std::string_view vendor, std::string_view what);
bool VendorBillable(const Context& ctx, const Runner& runner, const TaskRow& task, const TaskLog& task_log,
                    const RunStep& step);

// The name under which the operator keeps the key that `step` is billed with, as the advice on a refused
// key names it.
std::string KeyName(const Context& ctx, db::Execer& db, const RunStep& step);

// Where the worker takes the key under `name` from when that is not the secrets store: the worker's own
// environment or its .env file, either of which outranks the store (config::kSourceEnvironment or
// config::kSourceEnvFile). Empty when the store serves it or nothing does.
std::string_view KeyOutrankingSource(std::string_view name);

// Whether a failed result shows that the provider refused the API key.
bool APIAuthFailure(std::string_view vendor, const vendors::AgentResult& result);

struct RejectedKey {
  std::string Message;    // For the operator.
  vendors::GivenKey Key;  // The key that the attempt was given, empty when it was given none.
};

// If `step` is billed by key and that was refused: reports it and gives what was refused.
std::optional<RejectedKey> ReportRejectedKey(const Context& ctx, const Runner& runner, const TaskRow& task,
                                             const TaskLog& task_log, const RunStep& step, int64_t run_id,
                                             const vendors::AgentResult& result);

}  // namespace qv::runner
