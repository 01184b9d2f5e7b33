#include "runner/core/approval_gate.h"

#include <string_view>
#include <utility>

#include "base/text.h"
#include "platform/settings/store.h"
#include "vault/safe_text.h"

namespace qv::runner {
namespace {

constexpr size_t kMaxActionInReason = 200;

bool SwitchedOn(const Context& ctx, const Runner& runner) {
  return settings::GetBool(ctx, &runner.Pool, "side_effect_gate", false);
}

}  // namespace

bool GateEnabled(const Context& ctx, const Runner& runner) {
  return runner.Caps.KelmLanes && SwitchedOn(ctx, runner);
}

std::optional<OpenGate> CheckOpenGate(const Context& ctx, const Runner& runner, int64_t task_id) {
  if (!SwitchedOn(ctx, runner)) return std::nullopt;
  Result<OpenGate> gate = runner.Pool.QueryOne<OpenGate>(ctx, R"(
      SELECT id, kind, COALESCE(proposed_action, ''), COALESCE(resume_token, '') FROM decision_points
      WHERE task_id = $1 AND status = 'open' AND severity = 'blocking' ORDER BY id DESC LIMIT 1)",
                                                         task_id);
  return std::move(gate).Optional();
}

void SuspendForGate(const Context& ctx, const Runner& runner, int64_t task_id, int64_t run_id,
                    const OpenGate& gate, const TaskLog& task_log) {
  const std::string reason = fmt::format("awaiting approval: {} — {}", gate.Kind,
                                         vault::Excerpt(gate.ProposedAction, kMaxActionInReason));
  const Time now = ctx.Now();
  const Result<int64_t> suspended = runner.Pool.Exec(ctx, R"(
      UPDATE tasks SET status = 'pending', suspended_reason = $2, suspended_at = $3, updated_at = $3
      WHERE id = $1 AND status <> 'cancelled')",
                                                     task_id, reason, now);
  if (!suspended) runner.Log.Error("gate suspend failed", {{"task", task_id}, {"err", suspended.error()}});
  if (run_id != 0) {
    constexpr std::string_view kClose = R"(
        UPDATE task_runs SET status = 'failed', finished_at = $2, error_log = $3
        WHERE id = $1 AND finished_at IS NULL)";
    runner.Pool.Exec(ctx, kClose, run_id, now, fmt::format("suspended for gate #{}", gate.ID)).Ignore();
  }
  task_log.Print("\n[gate] {} — task suspended (decision #{})\n", reason, gate.ID);
}

}  // namespace qv::runner
