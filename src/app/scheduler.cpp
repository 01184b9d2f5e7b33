/*
 * Completes the scheduler's services with functions bound to the worker's pool, log and
 * dispatcher, then builds the scheduler, starts it and leaves it in worker.Deps. Everything that
 * is started or created is registered with the worker, whose Close takes it down in reverse order.
 * With the scheduler disabled or no database, it returns before any of this.
 */
#include "app/scheduler.h"

#include <cstdint>
#include <memory>
#include <utility>

#include "app/messaging.h"
#include "artifacts/store/purge.h"
#include "backup/schedule.h"
#include "knowledge/corpus/gc.h"
#include "knowledge/upkeep/sweeps.h"
#include "platform/config/config.h"
#include "runner/control/enqueue.h"
#include "scheduler/scheduler.h"
#include "workflows/engine/blobs.h"
#include "workflows/engine/engine.h"

namespace qv::app {

void StartScheduler(Worker& worker, scheduler::Services services) {
  if (!worker.Settings->SchedulerEnabled) {
    worker.Log.Info("Scheduler disabled (SCHEDULER_ENABLED=false) — another process runs jobs");
    return;
  }
  if (worker.Pool == nullptr) return;

  // The scheduler learns only whether the task was queued, so the error itself has to be logged
  // here.
  services.EnqueueViaWeb = [log = worker.Log](const Context& ctx, int64_t task_id) {
    const Status enqueued = runner::EnqueueViaWeb(ctx, task_id);
    if (!enqueued) log.Error("enqueue via web failed", {{"task", task_id}, {"err", enqueued.error()}});
    return enqueued.has_value();
  };
  services.Kelm.CorpusGenerationGC = [&pool = *worker.Pool](const Context& ctx) {
    return corpus::GenerationGC(ctx, pool);
  };
  // Each run takes the blob store of the settings current at that moment.
  services.Kelm.ArtifactPurge = [pool = worker.Pool](const Context& ctx) {
    artifacts::store::FSBlobStore blobs = artifacts::store::FSBlobStore::Current();
    return artifacts::store::PurgeArtifacts(ctx, *pool, blobs, logging::Default());
  };
  services.RunScheduledBackup = [pool = worker.Pool, log = worker.Log](const Context& ctx) {
    return backup::RunScheduled(ctx, pool, log);
  };
  services.Kelm.MemoryArchive = [pool = worker.Pool](const Context& ctx) {
    return upkeep::MemorySweep(ctx, *pool);
  };
  // Owned before the scheduler and therefore freed after it, because the recovery job below keeps
  // a reference to it.
  const notify::Dispatcher& dispatcher =
      worker.Own(std::make_unique<notify::Dispatcher>(NewDispatcher(worker)));
  // The engine is built anew on each run, so its ArtifactDir is that of the settings current then,
  // while worker.Settings stays as of the start. A failed search is logged and counts as 0
  // workflows moved.
  services.Kelm.WorkflowRecovery = [&worker, &dispatcher](const Context& ctx) -> int64_t {
    const workflows::WorkflowEngine engine{.Pool = worker.Pool,
                                           .Blobs = workflows::FileBlobs(config::Current()->ArtifactDir),
                                           .Log = worker.Log,
                                           .Enqueue = runner::EnqueueViaWeb,
                                           .Notify = &dispatcher};
    const Result<int64_t> moved = engine.RecoverStalled(ctx);
    if (!moved) worker.Log.Error("workflow: stalled workflows not looked for", {{"err", moved.error()}});
    return moved.value_or(0);
  };
  auto& scheduler =
      worker.Own(std::make_unique<scheduler::Scheduler>(*worker.Pool, worker.Log, std::move(services)));
  scheduler.Start(worker.Ctx);
  // Added after Own, so that Close stops the scheduler before it frees it.
  worker.OnClose([&scheduler] { scheduler.Stop(); });
  worker.Deps.Sched = &scheduler;
}

}  // namespace qv::app
