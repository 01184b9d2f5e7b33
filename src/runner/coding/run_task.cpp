#include "runner/coding/run_task.h"

#include <memory>
#include <string>
#include <utility>

#include "base/scope_exit.h"
#include "base/sync.h"
#include "base/text.h"
#include "platform/catalog/models.h"
#include "runner/coding/pipeline.h"
#include "runner/coding/run.h"
#include "runner/core/attachments.h"
#include "runner/core/outage.h"
#include "runner/core/rows.h"
#include "runner/core/status.h"
#include "runner/core/task_log.h"
#include "runner/light/run_light.h"
#include "runner/metrics/work_kind.h"
#include "runner/rotation/gates.h"

namespace qv::runner {
namespace {

void FailWithoutRepo(const Context& ctx, const Runner& runner, const TaskRow& task, const Error& error) {
  runner.Log.Error("Repo not found for task", {{"repo", *task.RepoID}, {"task", task.ID}, {"err", error}});
  FailSetup(ctx, runner, TaskLog::PerWrite(runner.Log, task.TaskKey),
            {.TaskID = task.ID,
             .TaskKey = task.TaskKey,
             .Label = "repo",
             .Reason = "could not read the repository: " + error.Message()});
}

}  // namespace

bool RunTask(const Context& ctx, const Runner& runner, int64_t task_id, std::string_view billing_mode,
             std::optional<int64_t> max_turns) {
  const Result<TaskRow> task = OutlastOutage(
      ctx, runner.Log, task_id, [&](const Context&) { return LoadTask(ctx, runner.Pool, task_id); });
  if (!task) {
    runner.Log.Error("Task not found", {{"task", task_id}, {"err", task.error()}});
    return false;
  }
  if (IsLightTask(task->TaskType, task->RepoID)) {
    return RunLightweightTask(ctx, runner, task_id, task->TaskType, billing_mode, max_turns);
  }

  // The classifier's program starts once the set-up waits on git, or when the run ends before that.
  const auto set_up_waits = std::make_shared<Event>();
  const ScopeExit classify([&] { set_up_waits->Set(); });
  EnsureWorkKind(ctx, runner, task_id, set_up_waits);
  if (!VendorGate(ctx, runner, *task)) return false;
  Result<RepoRow> repo = LoadRepo(ctx, runner.Pool, *task->RepoID);
  if (!repo) {
    FailWithoutRepo(ctx, runner, *task, repo.error());
    return false;
  }
  const std::optional<std::string> billing = BillingGate(
      ctx, runner, *task, Or(task->ClaudeModel, repo->ModelFor(Or(task->AgentVendor, catalog::kAnthropic))),
      billing_mode);
  if (!billing) return false;

  const Seams seams = runner.Caps.SeamSet.OrFree();
  const CancelScope lifetime = ctx.WithCancel();
  // The secrets come first, so that the redactor knows them before anything is written.
  auto secrets = seams.Env->SecretEnv(ctx, runner, task_id, repo->ID);
  const coding::CodingRun run{.Ctx = lifetime,
                              .Worker = runner,
                              .Task = ExtractImages(ctx, *task),
                              .Repo = std::move(*repo),
                              .Seam = seams,
                              .MaxTurns = TurnLimit(max_turns, task->MaxTurns),
                              .SecretEnv = std::move(secrets),
                              .Log = TaskLog::Open(runner.Log, task->TaskKey),
                              .SetUpWaits = set_up_waits};
  return coding::Execute(run, *billing);
}

}  // namespace qv::runner
