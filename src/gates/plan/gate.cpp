/*
 * Holds a task until the operator has decided on the agent's plan. RunPlanGate clears old
 * decisions, opens a planning run, has the agent write a plan, stores and announces it, then polls
 * the task's row until a decision, the deadline or a cancel. Decisions are cleared before the new
 * plan exists, so that one left from an earlier round does not count for it. The run comes before
 * the agent, since its id ties the agent call, the stored plan, the events and the closing status
 * together.
 */
#include "gates/plan/gate.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "knowledge/memory/memory.h"
#include "platform/db/db.h"
#include "platform/events/events.h"
#include "platform/settings/store.h"
#include "runner/core/runner.h"
#include "runner/invoke/run_agent.h"

namespace qv::plan {
namespace {

using namespace std::chrono_literals;

constexpr Duration kPoll = 5s;
// Counted from the start of Wait, so the time the agent spends planning does not use it up.
constexpr Duration kWaitLimit = 1h;
constexpr int64_t kPlanTurns = 30;
constexpr int64_t kPlanMinutes = 15;
constexpr Duration kCloseLimit = 10s;

enum class Outcome { kApproved, kRejected, kTimeout, kCancelled };

struct Decision {
  Outcome Result = Outcome::kTimeout;
  std::optional<Time> At;
};

// The state of one gate call. It keeps references, not copies, so the context, the runner and the
// arguments must outlive it.
class Pass {
 public:
  Pass(const Context& ctx, const runner::Runner& runner, const runner::PlanGateArgs& args)
      : ctx_(ctx), runner_(runner), args_(args) {}

  void Log(std::string_view text) const {
    if (args_.TaskLog) args_.TaskLog(text);
  }

  void Error(std::string_view message, std::string_view error) const {
    runner_.Log.Error(message, {{"task", args_.TaskKey}, {"err", error}});
  }

  // Goes out on a detached context, so that a cancel of the task does not take the event with it.
  // It carries run_id_, so call it only after InsertRun has succeeded.
  void Emit(std::string_view type, const json::Object& payload) const {
    events::EmitOn(ctx_.Detached(), &runner_.Pool, runner_.Log, args_.TaskID, run_id_, type, payload);
  }

  Status ResetDecision() const {
    const auto reset = runner_.Pool.Exec(
        ctx_, "UPDATE tasks SET plan_approved_at = NULL, plan_rejected_at = NULL WHERE id = $1",
        args_.TaskID);
    if (!reset) return reset.error();
    return {};
  }

  // Opens the run that the plan is stored on and keeps its id. On failure run_id_ stays 0, which
  // CloseRun takes as no run to close.
  Status InsertRun() {
    auto id =
        runner_.Pool.QueryOne<int64_t>(ctx_,
                                       "INSERT INTO task_runs (task_id, attempt, branch, status, started_at) "
                                       "VALUES ($1, 0, NULL, 'planning', NOW()) RETURNING id",
                                       args_.TaskID);
    if (!id) return id.error();
    run_id_ = *id;
    return {};
  }

  Plan AskAgent() const {
    // The task's own minutes count only below the ceiling: 60 gives 15, 5 gives 5, and 0 or less
    // gives 15.
    const vendors::AgentResult answer = runner::RunAgent(
        ctx_, runner_,
        {.Backend = args_.Backend,
         .WorktreePath = args_.WorktreePath,
         .Prompt =
             BuildPlanPrompt(args_.RepoName, args_.TaskKey, args_.Title, args_.Description, args_.Acceptance),
         .Model = args_.Model,
         .AllowedTools = "Read,Glob,Grep",
         .TimeoutMinutes =
             std::min(args_.TimeoutMinutes > 0 ? args_.TimeoutMinutes : kPlanMinutes, kPlanMinutes),
         .TaskID = args_.TaskID,
         .RunID = run_id_,
         .ClaudeMode = args_.ClaudeMode,
         .MaxTurns = kPlanTurns});
    return ParsePlanOutput(answer.Result.empty() ? answer.RawOutput : answer.Result);
  }

  // A failed write is only logged, since approval renders the plan held in memory. The stored copy
  // is still read later: preflight's GetPreflightAllowlist takes files_to_touch from the task's
  // newest plan_json.
  void Store(const Plan& plan) const {
    const auto stored = runner_.Pool.Exec(ctx_, "UPDATE task_runs SET plan_json = $1 WHERE id = $2",
                                          json::Value(plan.ToMap()), run_id_);
    if (!stored) Error("plan gate: save plan failed", stored.error().Message());
  }

  // Polls the task's two decision columns by the context's clock. An approval wins when both are set.
  Decision Wait() const {
    const Time deadline = ctx_.Now() + kWaitLimit;
    while (true) {
      using Row = std::tuple<std::optional<Time>, std::optional<Time>>;
      // The row is read before the deadline is checked, so a decision written during the last
      // sleep still counts. A failed query or a missing task counts as undecided, and the next
      // turn asks again.
      const auto row = runner_.Pool.QueryOptional<Row>(
          ctx_, "SELECT plan_approved_at, plan_rejected_at FROM tasks WHERE id = $1", args_.TaskID);
      if (row && *row) {
        const auto& [approved, rejected] = **row;
        if (approved) return {Outcome::kApproved, approved};
        if (rejected) return {Outcome::kRejected, rejected};
      }
      if (ctx_.Done()) return {Outcome::kCancelled, {}};
      if (ctx_.Now() >= deadline) return {Outcome::kTimeout, {}};
      // The last sleep is shortened to end at the deadline: with 2 s left it lasts 2 s, not 5.
      if (!Sleep(ctx_, std::min<Duration>(kPoll, deadline - ctx_.Now()))) return {Outcome::kCancelled, {}};
    }
  }

  void Approve() const {
    const auto closed = runner_.Pool.Exec(
        ctx_, "UPDATE task_runs SET status = 'approved', finished_at = NOW() WHERE id = $1", run_id_);
    if (!closed) Error("plan gate: status update failed", closed.error().Message());
  }

  // Fails the task, which a cancel leaves alone, and closes the planning run.
  void Block(std::string_view reason) const {
    // The task's context may be cancelled by now and these writes should still go through, so they
    // get a detached one with its own limit.
    const CancelScope closing = ctx_.Detached().WithTimeout(kCloseLimit);
    const auto blocked = runner_.Pool.Exec(
        closing,
        "UPDATE tasks SET status = 'failed', suspended_reason = $2, suspended_at = NOW(), updated_at = NOW() "
        "WHERE id = $1 AND status IS DISTINCT FROM 'cancelled'",
        args_.TaskID, reason);
    if (!blocked) {
      runner_.Log.Error("plan gate: block failed", {{"task", args_.TaskID}, {"err", blocked.error()}});
    }
    CloseRun(closing, "failed", reason);
  }

  // The finished_at condition keeps the first ending: a run that is already closed keeps its
  // status and error_log.
  void CloseRun(const Context& ctx, std::string_view status, std::string_view reason) const {
    if (run_id_ == 0) return;
    const auto closed =
        runner_.Pool.Exec(ctx,
                          "UPDATE task_runs SET status = $2, finished_at = NOW(), error_log = $3 "
                          "WHERE id = $1 AND finished_at IS NULL",
                          run_id_, status, reason);
    if (!closed)
      runner_.Log.Error("plan gate: run close failed", {{"run", run_id_}, {"err", closed.error()}});
  }

  const Context& Ctx() const { return ctx_; }

 private:
  const Context& ctx_;
  const runner::Runner& runner_;
  const runner::PlanGateArgs& args_;
  int64_t run_id_ = 0;
};

json::Value DecisionTime(const std::optional<Time>& at) {
  return at ? json::Value(memory::FormatTimestamp(*at)) : json::Value("None");
}

}  // namespace

std::optional<std::string> PlanGate::RunPlanGate(const Context& ctx, const runner::Runner& runner,
                                                 const runner::PlanGateArgs& args) {
  Pass pass(ctx, runner, args);
  // Checked before the first write, so a gate that is switched off leaves the decision columns
  // alone and adds no run.
  if (!settings::GetBool(ctx, &runner.Pool, "plan_gate_enabled", false)) {
    pass.Log("\n[plan_gate] disabled (plan_gate_enabled=false) — implementing directly\n");
    return "";
  }
  if (const Status reset = pass.ResetDecision(); !reset) {
    pass.Error("plan gate: reset approval failed", reset.error().Message());
  }
  if (const Status inserted = pass.InsertRun(); !inserted) {
    pass.Error("plan gate: could not insert planning run", inserted.error().Message());
    pass.Block("plan gate could not start: " + inserted.error().Message());
    return std::nullopt;
  }
  pass.Log(fmt::format("\n[plan_gate] generating plan for {}...\n", args.TaskKey));
  const Plan plan = pass.AskAgent();
  pass.Store(plan);
  // An answer that could not be parsed goes before the operator too: its event carries parse_error
  // in place of files_to_touch, and the wait below is the same.
  if (!plan.ParseError.empty()) {
    pass.Emit("plan_pending", {{"plan", plan.ToMap()}, {"parse_error", plan.ParseError}});
    pass.Log(fmt::format("\n[plan_gate] plan failed to parse: {}\n", plan.ParseError));
  } else {
    json::Array files(plan.FilesToTouch.begin(), plan.FilesToTouch.end());
    pass.Emit("plan_pending", {{"plan", plan.ToMap()}, {"files_to_touch", std::move(files)}});
    pass.Log(fmt::format("\n[plan_gate] plan ready ({} files, {} steps) — awaiting approval\n",
                         plan.FilesToTouch.size(), plan.Steps.size()));
  }
  // send_ is empty when the gate was built without a callback, and calling it then would throw.
  if (send_) send_(ctx, args.TaskKey, args.TaskID, plan);

  const Decision decision = pass.Wait();
  switch (decision.Result) {
    case Outcome::kApproved:
      pass.Approve();
      pass.Emit("plan_approved", {{"ts", DecisionTime(decision.At)}});
      pass.Log("\n[plan_gate] approved by operator\n");
      return RenderPlanForImplementation(plan);
    case Outcome::kRejected:
      pass.Block("plan rejected by operator");
      pass.Emit("plan_rejected", {{"ts", DecisionTime(decision.At)}});
      pass.Log("\n[plan_gate] REJECTED by operator — task failed\n");
      return std::nullopt;
    // Shares the event type of a rejection; a reason field in place of ts tells the two apart.
    case Outcome::kTimeout:
      pass.Block("plan approval timed out");
      pass.Emit("plan_rejected", {{"reason", "timeout"}});
      pass.Log("\n[plan_gate] approval timed out — task failed\n");
      return std::nullopt;
    case Outcome::kCancelled: {
      // The run's end decides the task's status; a cancel must not read as a failed plan.
      const CancelScope closing = ctx.Detached().WithTimeout(kCloseLimit);
      pass.CloseRun(closing, "cancelled", "cancelled while waiting for plan approval");
      pass.Log("\n[plan_gate] stopped while waiting for approval\n");
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace qv::plan
