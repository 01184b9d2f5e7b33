/*
 * Deletes old rows from two tables in limited batches, has the schedule runs pruned, and reports
 * one piece for each part that is switched on. A setting of zero or less switches its part off. A
 * failure is logged and the sweep goes on with the next part.
 */
#include <cstdint>

#include "base/text.h"
#include "platform/settings/store.h"
#include "scheduler/maintenance.h"
#include "scheduler/runs.h"

namespace qv::scheduler {
namespace {

constexpr int64_t kBatchRows = 5000;
// Together with the batch size this caps a sweep at 200,000 rows per table; what remains waits for
// the next sweep.
constexpr int kMaxBatches = 40;

// A table whose old rows go. The statement takes the age in days and the most rows to delete.
struct AgedTable {
  std::string_view Name;
  std::string_view Setting;
  // Used when the setting is not stored. Zero, as for task_events, keeps the rows until someone
  // sets an age.
  int64_t DefaultDays;
  std::string_view Delete;
};

// Task events go only when their task is finished or no longer exists, which is why the join is a
// left one. Three event types stay whatever their age.
constexpr AgedTable kAgedTables[] = {
    {"pgqueuer_log", "pgqueuer_log_retention_days", 30, R"(
        DELETE FROM pgqueuer_log WHERE id IN (
          SELECT id FROM pgqueuer_log WHERE created < NOW() - make_interval(days => $1)
          ORDER BY id LIMIT $2))"},
    {"task_events", "task_events_retention_days", 0, R"(
        DELETE FROM task_events WHERE id IN (
          SELECT e.id FROM task_events e LEFT JOIN tasks t ON t.id = e.task_id
          WHERE e.created_at < NOW() - make_interval(days => $1)
            AND e.event_type NOT IN ('context_selection', 'quality_check', 'verification_skipped')
            AND (t.id IS NULL OR t.status IN ('done', 'failed', 'cancelled', 'test', 'retired'))
          ORDER BY e.id LIMIT $2))"},
};

int64_t DeleteInBatches(const Context& ctx, const Environment& env, const AgedTable& table, int64_t days) {
  int64_t total = 0;
  for (int batch = 0; batch < kMaxBatches; ++batch) {
    const Result<int64_t> deleted = env.Pool.Exec(ctx, table.Delete, days, kBatchRows);
    if (!deleted) {
      env.Log.Error(fmt::format("Retention sweep: {} failed", table.Name), {{"err", deleted.error()}});
      // Rows deleted by earlier batches stay in the total.
      break;
    }
    total += *deleted;
    // A short batch means that no old rows are left: 5001 rows take a batch of 5000 and one of 1.
    if (*deleted < kBatchRows) break;
  }
  return total;
}

}  // namespace

std::string RunRetentionSweep(const Context& ctx, const Environment& env) {
  std::vector<std::string> pieces;
  for (const AgedTable& table : kAgedTables) {
    const int64_t days = settings::GetInt(ctx, &env.Pool, table.Setting, table.DefaultDays);
    if (days > 0) pieces.push_back(fmt::format("{} -{}", table.Name, DeleteInBatches(ctx, env, table, days)));
  }
  if (const int64_t keep = settings::GetInt(ctx, &env.Pool, "schedule_run_keep", 30); keep > 0) {
    const Result<int64_t> pruned = PruneScheduleRuns(ctx, env.Pool, env.Log, keep);
    if (!pruned) env.Log.Error("Retention sweep: schedule_runs failed", {{"err", pruned.error()}});
    // A failed prune shows as -0 here, so only the log tells it from one that found nothing.
    pieces.push_back(fmt::format("schedule_runs -{}", pruned.value_or(0)));
  }
  return pieces.empty() ? "Retention disabled" : "Retention sweep: " + Join(pieces, ", ");
}

}  // namespace qv::scheduler
