/*
 * Finds the blocking question on which a task must wait, and parks the task there. The OpenGate
 * that CheckOpenGate returns is what SuspendForGate takes; it writes the task's row first, then
 * the run's, and last the task log. The database work of both goes through OutlastOutage, so each
 * statement may run more than once.
 */
#include "runner/core/approval_gate.h"

#include <string_view>
#include <utility>

#include "base/text.h"
#include "platform/settings/store.h"
#include "runner/core/outage.h"
#include "vault/safe_text.h"

namespace qv::runner {
namespace {

constexpr size_t kMaxActionInReason = 200;
constexpr std::string_view kSwitch = "side_effect_gate";

}  // namespace

// Without KelmLanes the setting is not read at all. Unlike CheckOpenGate, this does not wait for a
// database that is away.
bool GateEnabled(const Context& ctx, const Runner& runner) {
  return runner.Caps.KelmLanes && settings::GetBool(ctx, &runner.Pool, kSwitch, false);
}

std::optional<OpenGate> CheckOpenGate(const Context& ctx, const Runner& runner, int64_t task_id) {
  // An outage is no answer: the work of an agent that asked would be delivered without approval.
  const auto look = [&](const Context& once) -> Result<std::optional<OpenGate>> {
    // GetE reports a failed read as an error, so TRY hands an outage to the retry loop instead of
    // letting it pass for a gate that is switched off.
    const json::Value on = TRY(settings::GetE(once, &runner.Pool, kSwitch, false));
    if (!settings::ToBool(on, false)) return std::nullopt;
    return runner.Pool.QueryOptional<OpenGate>(once, R"(
        SELECT id, kind, COALESCE(proposed_action, ''), COALESCE(resume_token, '') FROM decision_points
        WHERE task_id = $1 AND status = 'open' AND severity = 'blocking' ORDER BY id DESC LIMIT 1)",
                                               task_id);
  };
  // An error that remains after the retries reads as no open gate.
  return OutlastOutage(ctx, runner.Log, task_id, look).value_or(std::nullopt);
}

void SuspendForGate(const Context& ctx, const Runner& runner, int64_t task_id, int64_t run_id,
                    const OpenGate& gate, const TaskLog& task_log) {
  const std::string reason = fmt::format("awaiting approval: {} — {}", gate.Kind,
                                         vault::Excerpt(gate.ProposedAction, kMaxActionInReason));
  // Taken once, so that a write repeated after an outage stores the same.
  const Time now = ctx.Now();
  // A cancelled task matches no row, which is a count of 0 and not an error.
  const Result<int64_t> suspended = OutlastOutage(ctx, runner.Log, task_id, [&](const Context& once) {
    return runner.Pool.Exec(once, R"(
        UPDATE tasks SET status = 'pending', suspended_reason = $2, suspended_at = $3, updated_at = $3
        WHERE id = $1 AND status <> 'cancelled')",
                            task_id, reason, now);
  });
  if (!suspended) runner.Log.Error("gate suspend failed", {{"task", task_id}, {"err", suspended.error()}});
  // A `run_id` of 0 means that there is no run row to close. The test on finished_at keeps the
  // outcome of a run that has already ended, and makes a repeated try change nothing.
  if (run_id != 0) {
    OutlastOutage(ctx, runner.Log, task_id, [&](const Context& once) {
      return runner.Pool.Exec(once, R"(
          UPDATE task_runs SET status = 'failed', finished_at = $2, error_log = $3
          WHERE id = $1 AND finished_at IS NULL)",
                              run_id, now, fmt::format("suspended for gate #{}", gate.ID));
    }).Ignore();
  }
  task_log.Print("\n[gate] {} — task suspended (decision #{})\n", reason, gate.ID);
}

}  // namespace qv::runner
