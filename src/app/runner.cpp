/*
 * Builds the one runner that carries out the worker's queued tasks and hands the queue consumer a
 * set of hooks bound to it. StartRunner creates the runner, which the worker then owns, starts and
 * stops its task watches with the worker, and gives the routes their way to compact a task. The
 * hooks and that callback hold the runner by reference, so they may be called only while the
 * worker still owns it.
 */
#include "app/runner.h"

#include <memory>

#include "app/git.h"
#include "app/messaging.h"
#include "runner/admission/task_gate.h"
#include "runner/coding/run_task.h"
#include "runner/compact/compact.h"
#include "runner/core/after_job.h"
#include "runner/core/leases.h"
#include "runner/core/rows.h"
#include "runner/core/runner.h"
#include "runner/core/status.h"
#include "runner/core/waiting.h"
#include "runner/light/run_light.h"
#include "runner/pi/driver.h"
#include "runner/post/schedule_digest.h"
#include "vault/service.h"

namespace qv::app {
namespace {

constexpr Duration kWatchGrace = 20s;

// Needs a worker with a database pool: the pointer is dereferenced here without a check.
const runner::Runner& NewRunner(Worker& worker, const Wiring& wiring) {
  const gitops::Ops& git = NewGitOps(worker);
  return worker.Own(
      std::unique_ptr<runner::Runner>(new runner::Runner{.Pool = *worker.Pool,
                                                         .Log = worker.Log,
                                                         .Notify = NewDispatcher(worker, wiring.Rich),
                                                         .Git = git,
                                                         .Caps = wiring.RunnerCaps,
                                                         .ClassifyWorkKind = true,
                                                         .Pi = runner::NewPiDriver()}));
}

// A crash has skipped the run's own ending.
void FailCrashedTask(const Context& ctx, const runner::Runner& tasks, int64_t task_id,
                     std::string_view message) {
  runner::FailTask(ctx, tasks, task_id, message);
  // A failure to close the open runs is dropped, so that the schedule run is still finished and
  // the workflow gate still considered.
  runner::FailOpenRuns(ctx, tasks.Pool, task_id, message).Ignore();
  runner::FinishScheduleRun(ctx, tasks, task_id);
  // A cancelled task passes no failure on to its workflow.
  if (!runner::TaskCancelled(ctx, tasks, task_id)) {
    runner::DeferWorkflowGate(tasks, task_id, /*success=*/false);
  }
}

// An operation of the runner as a hook, which takes the same arguments but the runner.
template <class Operation>
auto Hook(const runner::Runner& tasks, Operation operation) {
  // The runner goes in after the context: FailTask(ctx, 7, "crashed") becomes FailCrashedTask(ctx,
  // tasks, 7, "crashed").
  return [&tasks, operation](const Context& ctx, auto... arguments) {
    return operation(ctx, tasks, arguments...);
  };
}

// The same, run with the secrets as stored now: a key that another program stored since the settings were
// read, such as one renewed with the admin tool, serves this run.
template <class Operation>
auto RunHook(const runner::Runner& tasks, Operation operation) {
  return [&tasks, operation](const Context& ctx, auto... arguments) {
    // Must come before the operation, which would otherwise begin with the older secrets.
    vault::AttachIfChanged(ctx, &tasks.Pool, tasks.Log);
    return operation(ctx, tasks, arguments...);
  };
}

queue::Hooks ConsumerHooks(const runner::Runner& tasks) {
  queue::Hooks hooks;
  hooks.LightRunner = RunHook(tasks, runner::RunLightweightTask);
  hooks.CodingRunner = RunHook(tasks, runner::RunTask);
  hooks.ReclaimTask = Hook(tasks, runner::ReclaimTask);
  hooks.FailTask = Hook(tasks, FailCrashedTask);
  hooks.ExtendTaskLocks = Hook(tasks, runner::ExtendTaskLocks);
  hooks.IsLight = runner::IsLightTask;
  hooks.AfterJob = Hook(tasks, runner::RunAfterJob);
  hooks.Gate = Hook(tasks, runner::GateTask);
  // Written out because one hook runs two operations, the second with a fixed flag.
  hooks.Finished = [&tasks](const Context& ctx, int64_t task_id) {
    runner::FinishScheduleRun(ctx, tasks, task_id);
    runner::WakeWaiting(ctx, tasks, task_id, /*after_release=*/true);
  };
  // Gets no context, so it cannot go through Hook.
  hooks.DeferAfterRun = [&tasks](int64_t task_id) { return tasks.Parked.Take(task_id); };
  return hooks;
}

}  // namespace

queue::Hooks StartRunner(Worker& worker, const Wiring& wiring) {
  const runner::Runner& tasks = NewRunner(worker, wiring);
  runner::TaskWatcher& watcher = tasks.Caps.WatchOrFree();
  // Capturing these references binds to the objects behind them, so the task may outlast this
  // function.
  worker.Go("resume task watches", [&](const Context& ctx) { watcher.ResumeWatches(ctx, tasks); });
  worker.OnDrain([&watcher] { watcher.StopWatches(kWatchGrace); });
  // Set before the routes are built from worker.Deps.
  worker.Deps.CompactTask = [&tasks](const Context& ctx, auto... arguments) {
    return runner::CompactTask(ctx, tasks, arguments...);
  };
  return ConsumerHooks(tasks);
}

}  // namespace qv::app
