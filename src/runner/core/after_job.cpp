/*
 * Files hooks under a task's id and later takes each out to run it once.
 */
#include "runner/core/after_job.h"

#include <optional>
#include <utility>

namespace qv::runner {

void DeferAfterJob(const Runner& runner, int64_t task_id, AfterJobHook hook) {
  runner.AfterJob.Put(task_id, std::move(hook));
}

void DeferWorkflowGate(const Runner& runner, int64_t task_id, bool success) {
  // `runner` is held by reference, so it must outlive the hook.
  DeferAfterJob(runner, task_id, [&runner, task_id, success](const Context& ctx) {
    runner.Caps.SeamSet.OrFree().Workflow->AfterRun(ctx, runner, task_id, success);
  });
}

void RunAfterJob(const Context& ctx, const Runner& runner, int64_t task_id) {
  // The hook is removed before it is called, so one that it files for the same task stays.
  if (const std::optional<AfterJobHook> hook = runner.AfterJob.Take(task_id)) (*hook)(ctx);
}

}  // namespace qv::runner
