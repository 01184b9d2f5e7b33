/*
 * Judges a task by the current status of the tasks in its depends_on column. CheckDependencies
 * reads them in stored order, sorts those that are not satisfied into failed, missing and pending,
 * and turns the lists into a verdict with a readable reason. The cycle query runs only when
 * pending dependencies are the sole obstacle. A failed read ends in waiting, not in a start.
 */
#include "runner/admission/dependencies.h"

#include <optional>
#include <vector>

#include "base/collections.h"
#include "base/text.h"
#include "runner/core/status.h"

namespace qv::runner {
namespace {

struct Dependency {
  int64_t ID = 0;
  std::optional<std::string> Key;  // Nothing when the task is gone.
  std::string State;
};

Result<std::vector<Dependency>> ReadDependencies(const Context& ctx, const Runner& runner, int64_t task_id) {
  const auto ids = runner.Pool.QueryOne<std::vector<int64_t>>(
      ctx, "SELECT array_remove(depends_on, NULL) FROM tasks WHERE id = $1", task_id);
  if (!ids) {
    runner.Log.Error("dependency gate: could not read depends_on", {{"task", task_id}, {"err", ids.error()}});
    return ids.error();
  }
  if (ids->empty()) return {};
  // The left join keeps an id whose task row is gone, with a null key, and WITH ORDINALITY
  // preserves the stored order for the message.
  auto rows = runner.Pool.Query<Dependency>(ctx, R"(
      SELECT wanted.id, t.task_key, COALESCE(t.status, '')
      FROM unnest($1::bigint[]) WITH ORDINALITY AS wanted(id, place) LEFT JOIN tasks t ON t.id = wanted.id
      ORDER BY wanted.place)",
                                            *ids);
  if (!rows) {
    runner.Log.Error("dependency gate: could not read dependencies",
                     {{"task", task_id}, {"err", rows.error()}});
  }
  return rows;
}

bool HasDependencyCycle(const Context& ctx, const Runner& runner, int64_t task_id) {
  // UNION drops ids already reached, so the recursion ends even on a loop. If 1 depends on 2 and 2
  // on 1, reached becomes {2, 1}, which contains the start.
  const Result<bool> found = runner.Pool.QueryOne<bool>(ctx, R"(
      WITH RECURSIVE reached(id) AS (
        SELECT unnest(depends_on) FROM tasks WHERE id = $1
        UNION
        SELECT unnest(t.depends_on) FROM tasks t JOIN reached ON t.id = reached.id)
      SELECT EXISTS (SELECT 1 FROM reached WHERE id = $1))",
                                                        task_id);
  if (!found) runner.Log.Warn("dependency cycle check failed", {{"task", task_id}, {"err", found.error()}});
  // A failed check counts as no cycle, which leaves the task waiting.
  return found.value_or(false);
}

}  // namespace

Dependencies CheckDependencies(const Context& ctx, const Runner& runner, int64_t task_id) {
  using enum Dependencies::Verdict;
  const auto dependencies = ReadDependencies(ctx, runner, task_id);
  if (!dependencies) return {kWait, "waiting: could not read this task's dependencies"};

  std::vector<std::string> missing, failed, pending;
  for (const auto& [id, key, status] : *dependencies) {
    if (!key) {
      missing.push_back(fmt::format("#{}", id));
    } else if (!IsOneOf(status, {kStatusTest, kStatusDone, kStatusRetired})) {
      // Any other status, an empty one included, counts as pending.
      auto& list = IsOneOf(status, {kStatusFailed, kStatusCancelled}) ? failed : pending;
      list.push_back(fmt::format("{} ({})", *key, status));
    }
  }

  std::vector<std::string> obstacles;
  if (!failed.empty()) obstacles.push_back("did not succeed: " + Join(failed, ", "));
  if (!missing.empty()) obstacles.push_back("no longer exist: " + Join(missing, ", "));
  // Pending dependencies go unmentioned here, since their end would not clear the obstacle.
  if (!obstacles.empty()) return {kBlocked, "blocked on dependencies — " + Join(obstacles, "; ")};
  if (pending.empty()) return {};
  if (HasDependencyCycle(ctx, runner, task_id)) {
    return {kBlocked, "blocked: dependency cycle — this task depends on itself, directly or transitively"};
  }
  return {kWait, "waiting for dependencies: " + Join(pending, ", ")};
}

}  // namespace qv::runner
