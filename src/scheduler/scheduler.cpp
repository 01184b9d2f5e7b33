/*
 * Ties the job table to the worker's lifetime and to the rows of the database. Start, Stop and
 * ReloadSchedules hold `reload_mutex_` throughout; the two that load share RegisterSchedules,
 * which needs its caller to hold that lock. Stop resets `lifetime_`, after which a reload fails
 * until the next Start.
 */
#include "scheduler/scheduler.h"

#include <utility>

#include "scheduler/maintenance.h"
#include "scheduler/schedules.h"

namespace qv::scheduler {
namespace {

constexpr Duration kLoadTimeout = 30s;

}  // namespace

Scheduler::Scheduler(db::Pool& pool, logging::Logger log, Services services)
    : pool_(pool),
      log_(std::move(log)),
      services_(std::move(services)),
      jobs_(log_, services_.AfterLastRun) {}

void Scheduler::Start(const Context& ctx) {
  const std::lock_guard lock(reload_mutex_);
  lifetime_ = ctx;
  jobs_.ReplaceGroup(ctx, kMaintenanceGroup, MaintenanceJobs(ctx, {pool_, log_, services_}));
  // A failed load is logged and goes no further: the maintenance jobs are already in the table,
  // and a later reload can add the schedules.
  const Result<size_t> rows = RegisterSchedules(ctx);
  if (!rows) {
    log_.Error("failed to register DB schedules", {{"err", rows.error()}});
  } else if (*rows > 0) {
    log_.Info("Registered DB schedules", {{"count", *rows}});
  }
  log_.Info("Scheduler started", {{"jobs", jobs_.Views().size()}});
}

void Scheduler::Stop() {
  const std::lock_guard lock(reload_mutex_);
  lifetime_.reset();
  jobs_.Clear();
}

Result<size_t> Scheduler::ReloadSchedules(const Context& ctx) {
  const std::lock_guard lock(reload_mutex_);
  const size_t rows = TRY(RegisterSchedules(ctx));
  log_.Info("Reloaded DB schedules", {{"count", rows}});
  return rows;
}

Result<size_t> Scheduler::RegisterSchedules(const Context& ctx) {
  if (!lifetime_) return Error("scheduler: not running");
  // Detached, so the load outlives an ended `ctx` and kLoadTimeout bounds it instead. A failure
  // returns here, before the table is touched.
  LoadedSchedules loaded =
      TRY(LoadSchedules(ctx.Detached().WithTimeout(kLoadTimeout), {pool_, log_, services_}));
  // The jobs get the context given to Start, since that of a reload may end long before they do.
  jobs_.ReplaceGroup(*lifetime_, kScheduleGroup, std::move(loaded.Jobs));
  return loaded.Rows;
}

}  // namespace qv::scheduler
