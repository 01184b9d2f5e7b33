#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "platform/db/db.h"
#include "platform/logging/logger.h"

// The history of schedules: a row of `schedule_runs` for each fire, and a copy of what its task produced.
namespace qv::scheduler {

// Where a task's runs leave their results.
std::string ResultFolder(std::string_view task_key);
// The folder of every task's result folder.
std::string ResultFoldersRoot();

// "runs/20260301T090500Z"
std::string RunDirName(Time fired_at);

// Where a run's copy lies. Empty without a key, and when the stored `result_dir` could lead anywhere else.
std::string RunFolder(std::string_view task_key, std::string_view result_dir);

// The start of the file `name` in a run's copy, long enough to keep `length` bytes once its secrets are
// redacted. The task's agent wrote the folder, so only a regular file that no link leads to opens.
Result<std::string> ReadRunFile(std::string_view task_key, std::string_view result_dir, std::string_view name,
                                size_t length);

// Records a fire and returns the run's id. The task's runs that are still open become "abandoned".
Result<int64_t> OpenRun(const Context& ctx, db::Execer& db, int64_t schedule_id, int64_t task_id,
                        Time fired_at);

struct FinishedRun {
  int64_t ID = 0;
  std::string ScheduleName{};
  std::string Status{};
  std::string ResultDir{};  // Empty when no run folder was made.
  std::string Summary{};    // The redacted start of its RESULT.md.
  // The run is closed, but its results could not be copied or recorded.
  std::optional<Error> SnapshotError{};
};

// Closes the task's newest open run as "success", "failed" or "cancelled", and copies the task's result
// folder into a run folder. Nothing when no run is open or `db` is null.
Result<std::optional<FinishedRun>> FinishRun(const Context& ctx, db::Execer* db, int64_t task_id,
                                             std::string_view task_key, std::string_view status);

// Deletes, with their folders, up to 5000 runs beyond the newest `keep` of each schedule, and counts them.
Result<int64_t> PruneScheduleRuns(const Context& ctx, db::Execer& db, const logging::Logger& log,
                                  int64_t keep);

}  // namespace qv::scheduler
