/*
 * Turns the task id of a claimed job into a decision to run, defer or block. GateTask reads the
 * task with its repository and skill in one query and hands the row to a short-lived Gate, which
 * checks for cancellation, then dependencies, then admission. A continuation skips the
 * dependencies and, unless it needs the repository to itself, admission as well. Gate's deferrals
 * record their reason on the task, and an admitted task's Release travels out with the decision.
 */
#include "runner/admission/task_gate.h"

#include <string>
#include <string_view>
#include <utility>

#include "context/workspace/workspace.h"
#include "runner/admission/admission.h"
#include "runner/admission/dependencies.h"
#include "runner/core/status.h"
#include "runner/core/task_sql.h"
#include "runner/core/waiting.h"

namespace qv::runner {
namespace {

using queue::GateDecision;
using enum queue::GateVerdict;

constexpr Duration kDependencyRetry = 60s;
constexpr Duration kAdmissionRetry = 15s;

struct GatedTask {
  AdmissionRequest Request;
  std::string State;
  bool IsContinuation = false;

  bool HasRepo() const { return !Request.RepoName.empty(); }

  // The order has to match the SELECT list in ReadTask, whose tail is sql::kPeerColumns.
  static void Columns(auto& self, auto&& read) {
    auto& request = self.Request;
    auto& task = request.Task;
    read(request.TaskID, self.State, self.IsContinuation, request.RepoID, request.RepoName, request.Provider,
         task.TaskKey, task.Vendor, task.TaskType, task.GitFlow, task.SkillGit, task.Verifies);
  }
};

Result<GatedTask> ReadTask(const Context& ctx, db::Execer& db, int64_t task_id) {
  // Left joins keep a task that has no repository or skill; its repository name then reads as
  // empty, which is what HasRepo tests.
  static const std::string kRead = fmt::format(R"(
      SELECT t.id, COALESCE(t.status, ''), COALESCE(t.is_continuation, FALSE), COALESCE(t.repo_id, 0),
             COALESCE(r.name, ''), COALESCE(r.provider, ''), {}
      FROM tasks t LEFT JOIN repos r ON r.id = t.repo_id LEFT JOIN skills s ON s.id = t.skill_id
      WHERE t.id = $1)",
                                               sql::kPeerColumns);
  return db.QueryOne<GatedTask>(ctx, kRead, task_id);
}

class Gate {
 public:
  Gate(const Context& ctx, const Runner& runner, GatedTask task)
      : ctx_(ctx),
        runner_(runner),
        task_(std::move(task)),
        log_(runner.Log.With({{"task", task_.Request.Task.TaskKey}})) {}

  GateDecision Decide() const {
    if (task_.State == kStatusCancelled) return Block("gate: task was cancelled — not running");
    if (!task_.IsContinuation) return AfterDependencies();
    if (!task_.HasRepo() || !NeedsExclusiveRepo(task_.Request.Provider, task_.Request.Task.GitFlow)) {
      return ContinueAtOnce();
    }
    log_.Info("Continue requested — task needs its repository to itself, going through admission");
    return ThroughAdmission();
  }

 private:
  GateDecision ContinueAtOnce() const {
    ClearWaiting(ctx_, runner_, ID());
    const Result<int64_t> started = runner_.Pool.Exec(ctx_, sql::kStart, ID());
    // A failed write does not stop the task, which then runs without its running state published.
    // Zero updated rows, however, mean that it was cancelled after the gate had read it.
    if (!started) {
      log_.Error("gate: could not publish running state for continued task", {{"err", started.error()}});
    } else if (*started == 0) {
      return Block("gate: continued task was cancelled — not running");
    }
    log_.Info("Continue requested — running task immediately in parallel");
    return {};
  }

  GateDecision AfterDependencies() const {
    const auto [state, reason] = CheckDependencies(ctx_, runner_, ID());
    if (state == Dependencies::Verdict::kWait) return Wait(reason, kDependencyRetry);
    // Waiting would not help, so the obstacle goes to the task's log and the task moves on to
    // admission, where it may still have to wait.
    if (state == Dependencies::Verdict::kBlocked) {
      EmitLogLine(ctx_, runner_, ID(), 0, "stderr", "[dependencies] " + reason + " — starting anyway");
      log_.Warn("Dependencies not satisfied — starting task anyway", {{"reason", reason}});
    }
    if (task_.HasRepo()) return ThroughAdmission();
    ClearWaiting(ctx_, runner_, ID());
    return {};
  }

  GateDecision ThroughAdmission() const {
    // A copy, because task_ is const and the workspace keys are resolved only now.
    AdmissionRequest request = task_.Request;
    request.WorkspaceKeys =
        workspace::Resolve(ctx_, &runner_.Pool, runner_.Log, request.RepoID, "").LockKeys();
    AdmissionResult admission = Admit(ctx_, runner_, request);
    if (admission.State == AdmissionResult::Verdict::kWait) return Wait(admission.Reason, kAdmissionRetry);
    if (admission.State == AdmissionResult::Verdict::kCancelled) {
      return Block("gate: task was cancelled during admission — not running");
    }
    // The verdict keeps its default, which is to run. The locks are given up when the receiver of
    // the decision calls Release.
    return {.Release = std::move(admission.Release)};
  }

  GateDecision Wait(std::string_view reason, Duration retry_in) const {
    // The task's record and the queue get the same delay, so the retry that is shown matches the
    // one that is scheduled.
    MarkWaiting(ctx_, runner_, ID(), reason, retry_in);
    return {.Verdict = kDefer, .Delay = retry_in};
  }

  GateDecision Block(std::string_view why) const {
    log_.Info(why);
    return {.Verdict = kBlock};
  }

  int64_t ID() const { return task_.Request.TaskID; }

  // Held by reference, so a Gate must not outlive the call that creates it.
  const Context& ctx_;
  const Runner& runner_;
  // Has to stay declared before log_, whose initializer reads the task key from it.
  const GatedTask task_;
  const logging::Logger log_;
};

}  // namespace

GateDecision GateTask(const Context& ctx, const Runner& runner, int64_t task_id) {
  Result<GatedTask> task = ReadTask(ctx, runner.Pool, task_id);
  if (task) return Gate(ctx, runner, std::move(*task)).Decide();
  // A missing row lets the job run, while any other read error defers it for 15 seconds without a
  // reason on the task.
  if (task.Is(db::kErrNoRows)) {
    runner.Log.Warn("gate: task row not found for admission", {{"task", task_id}});
    return {};
  }
  runner.Log.Warn("gate: could not read task for admission — deferring",
                  {{"task", task_id}, {"err", task.error()}});
  return {.Verdict = kDefer, .Delay = kAdmissionRetry};
}

}  // namespace qv::runner
