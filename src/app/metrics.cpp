/*
 * Fills two slots of the scheduler's services with closures over the evaluation store, and turns
 * the report of each job into a result: its error if it has one, otherwise its counts.
 */
#include "app/metrics.h"

#include <cstdint>

#include "app/git.h"
#include "modelevals/store.h"
#include "vault/service.h"

namespace qv::app {

scheduler::Services WithMetricsJobs(Worker& worker, scheduler::Services services) {
  if (worker.Pool == nullptr) return services;
  const modelevals::Store store{worker.Pool};
  const gitops::Ops& git = NewGitOps(worker);

  // The store is a local and is copied into the closure, while the Git operations belong to the
  // worker and are held by reference, so the worker must outlive the returned services.
  services.PollOutcomes = [store, &git](const Context& ctx) -> Result<int64_t> {
    const modelevals::PollReport report = store.PollOutcomes(ctx, git, vault::ResolveRefValue, ctx.Now());
    if (report.Err) return *report.Err;
    return report.Settled;
  };
  services.RunBackfill = [store](const Context& ctx) -> Result<scheduler::BackfillCounts> {
    const modelevals::BackfillReport report = store.RunBackfill(ctx, ctx.Now());
    if (report.Err) return *report.Err;
    return scheduler::BackfillCounts{report.Runs, report.AuthorRows, report.ReviewerRows, report.AlreadyDone};
  };
  return services;
}

}  // namespace qv::app
