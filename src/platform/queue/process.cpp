/*
 * Turns one claimed job into an Outcome and leaves the job's row to others. The job passes the
 * payload check, the task lookup, Supersede and the gate before a runner gets it, and each of
 * these can end it early with an outcome of its own. A task that passes the gate may leave closing
 * steps behind, which run after the runner has returned or crashed. A crash in the run or in a
 * closing step replaces the outcome with an exception.
 */
#include "platform/queue/process.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "base/text.h"
#include "os/crash.h"
#include "platform/queue/claims.h"

namespace qv::queue {
namespace {

using enum Outcome::Kind;

// The fields stand in the order of the columns that ReadTask selects; keep the two in step.
struct Task {
  std::string Key;
  std::string Type;
  std::optional<int64_t> RepoID;
  std::string Status;
};

// Serves a single run: the closing steps are never cleared, and the references it holds must
// outlive it.
class Processing {
 public:
  Processing(db::Execer& db, const logging::Logger& log, const Hooks& hooks, Executions& active,
             const Execution& execution)
      : db_(db),
        log_(log.With({{"job", execution.Job.ID}})),
        hooks_(hooks),
        active_(active),
        execution_(execution),
        task_id_(execution.TaskID) {}

  // The outcome of Run stands unless something crashed. Each closing step is caught on its own, so
  // one that crashes does not keep the next from running, and the first crash is the one reported.
  // A run that succeeded and whose Finished hook then crashed ends as kException.
  Outcome RunContained() {
    Outcome outcome;
    std::optional<os::Crash> crash = os::CatchCrash([&] { outcome = Run(); });
    for (const auto& step : closing_steps_) {
      if (std::optional<os::Crash> later = os::CatchCrash(step); !crash) crash = std::move(later);
    }
    return crash ? Crashed(*crash) : outcome;
  }

 private:
  Outcome Run() {
    const std::optional<RunRequest> request = ReadRequest();
    // An unreadable payload would be as unreadable on a second try, so the job is finished and not
    // retried.
    if (!request) return {kSuccessful};

    const Result<Task> task = ReadTask();
    if (task.Is(db::kErrNoRows)) {
      log_.Warn("Job failed — task row not found", {{"task_id", task_id_}, {"err", task.error()}});
      return Outcome::Failed(task_id_);
    }
    // A stop that cuts the lookup short returns the job due at once; an unreachable database defers it.
    if (!task && execution_.Ctx.Done()) return {kException, "stopped before the task was read"};
    // The context is still live here, so the job waits for the default 15 s and the task is not
    // failed.
    if (!task) {
      log_.Warn("Task lookup unavailable — deferring job", {{"err", task.error()}});
      return {.Status = kDeferred, .Delay = kDefaultDeferral};
    }
    if (task->Status == "cancelled") {
      log_.Info("Task was cancelled while queued — dropping job", {{"task_key", task->Key}});
      return {kCanceled};
    }
    // Comes after the check for a cancelled task, so that a job dropped there does not supersede
    // another. A refusal here ends the job before the gate is asked, when no closing steps are
    // owed.
    if (!active_.Supersede(execution_)) return {kCanceled};
    if (std::optional<Outcome> refusal = PassGate(*task)) return *refusal;
    return Dispatch(*task, *request);
  }

  std::optional<RunRequest> ReadRequest() const {
    const std::string& payload = execution_.Job.Payload;
    Result<RunRequest> request = ParsePayload(payload);
    // Parsing has already been tried; the order of the tests only picks the most exact message.
    // The task's ID comes from the execution, not from the parsed request, and 0 means that there
    // is none.
    if (payload.empty()) {
      log_.Error("Job has no payload");
    } else if (!request) {
      log_.Error("Job has invalid payload", {{"payload", payload}});
    } else if (task_id_ == 0) {
      log_.Error("Job has no taskId in payload", {{"payload", payload}});
    } else {
      log_.Info("Processing job",
                {{"task_id", task_id_},
                 {"claude_mode", request->BillingMode},
                 {"max_turns", request->MaxTurns ? std::to_string(*request->MaxTurns) : ""}});
      return std::move(*request);
    }
    return std::nullopt;
  }

  // As a bigint, so that an id out of the column's range is a missing task and not an error to retry for
  // ever.
  Result<Task> ReadTask() const {
    return db_.QueryOne<Task>(execution_.Ctx, R"(
        SELECT task_key, LOWER(COALESCE(task_type, 'coding')), repo_id, COALESCE(status, '')
        FROM tasks WHERE id = $1::bigint)",
                              task_id_);
  }

  // Nothing when the task may run.
  std::optional<Outcome> PassGate(const Task& task) {
    GateDecision gate = hooks_.Gate ? hooks_.Gate(execution_.Ctx, task_id_) : GateDecision();
    if (gate.Verdict == GateVerdict::kDefer) {
      // Deferred and blocked tasks return before any closing step is added, so Finished is not
      // called for a task that did not run.
      return Outcome{.Status = kDeferred, .Delay = gate.Delay, .UntilWoken = true};
    }
    if (gate.Verdict == GateVerdict::kBlock) {
      log_.Info("Task blocked by the pre-dispatch gate — not running",
                {{"task_id", task_id_}, {"task_key", task.Key}});
      return Outcome{kSuccessful};
    }
    // Added before the Finished step, so the gate's hold is released first.
    if (gate.Release) closing_steps_.push_back(std::move(gate.Release));
    if (hooks_.Finished) {
      // The context is derived for cleanup because the run's own may have ended by the time the
      // step runs.
      closing_steps_.emplace_back([this] { hooks_.Finished(CleanupContext(execution_.Ctx), task_id_); });
    }
    return std::nullopt;
  }

  // A hook decides alone when it is set. Without one, a task of type "coding" with a repository is
  // not light, while the same type without a repository is.
  bool IsLight(const Task& task) const {
    if (hooks_.IsLight) return hooks_.IsLight(task.Type, task.RepoID);
    return task.Type == "skill" || task.Type == "research" || task.Type == "admin" || !task.RepoID;
  }

  Outcome Dispatch(const Task& task, const RunRequest& request) const {
    const Context& ctx = execution_.Ctx;
    if (IsLight(task) && hooks_.LightRunner) {
      log_.Info("Running light task natively", {{"task_id", task_id_}, {"type", task.Type}});
      return Judge(hooks_.LightRunner(ctx, task_id_, task.Type, request.BillingMode, request.MaxTurns));
    }
    // A light task also arrives here when no light runner is set, and then runs as a coding task.
    if (hooks_.CodingRunner) {
      log_.Info("Running coding task natively", {{"task_id", task_id_}, {"type", task.Type}});
      return Judge(hooks_.CodingRunner(ctx, task_id_, request.BillingMode, request.MaxTurns));
    }
    log_.Error("No runner configured for task type — check GO_LIGHT_TASKS / GO_CODING_TASKS",
               {{"task_id", task_id_}, {"task_key", task.Key}, {"type", task.Type}});
    return {kException,
            fmt::format("Task {} has no configured runner for type {}", task_id_, Quoted(task.Type))};
  }

  Outcome Judge(bool succeeded) const {
    if (succeeded) {
      log_.Info("Job completed successfully", {{"task_id", task_id_}});
      return {kSuccessful};
    }
    // Asked only after a run that did not succeed. A delay of zero still counts as a deferral, and
    // Settle replaces it with the default.
    if (const auto delay = hooks_.DeferAfterRun ? hooks_.DeferAfterRun(task_id_) : std::nullopt) {
      log_.Info("Job deferred by its run", {{"task_id", task_id_}, {"retry_in", *delay}});
      return {.Status = kDeferred, .Delay = *delay};
    }
    log_.Warn("Job failed", {{"task_id", task_id_}});
    return Outcome::Failed(task_id_);
  }

  Outcome Crashed(const os::Crash& crash) const {
    log_.Error("Job panicked", {{"panic", crash.What}, {"stack", crash.Stack}});
    const std::string message = "panic: " + crash.What;
    // This runs outside CatchCrash, hence the guard around the hook. Without a task ID there is no
    // task to fail.
    if (task_id_ != 0 && hooks_.FailTask) {
      logging::RunGuarded(log_, "fail task",
                          [&] { hooks_.FailTask(CleanupContext(execution_.Ctx), task_id_, message); });
    }
    return {kException, message};
  }

  db::Execer& db_;
  const logging::Logger log_;
  const Hooks& hooks_;
  Executions& active_;
  const Execution& execution_;
  const int64_t task_id_;
  // What a run that passed the gate owes, crash or not. No destructor may do it, since a step may crash too.
  std::vector<std::function<void()>> closing_steps_;
};

}  // namespace

// Also used by Settlement for a task that had already failed, so both paths store the same text,
// such as "Task 7 execution failed".
Outcome Outcome::Failed(int64_t task_id) {
  return {kException, fmt::format("Task {} execution failed", task_id)};
}

Outcome Process(db::Execer& db, const logging::Logger& log, const Hooks& hooks, Executions& active,
                const Execution& execution) {
  return Processing(db, log, hooks, active, execution).RunContained();
}

}  // namespace qv::queue
