#include "scheduler/runs.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/schedules/handlers.h"
#include "base/path.h"
#include "base/text.h"
#include "os/fs.h"
#include "platform/anon/anon.h"
#include "scheduler/job_table.h"
#include "vault/redactor.h"

namespace qv::api::schedules {
namespace {

constexpr int64_t kDefaultPage = 20;
constexpr int64_t kLargestPage = 100;
constexpr size_t kResultBytes = 200 * 1024;

struct RunRow {
  int64_t ID = 0;
  std::optional<int64_t> TaskID;
  Time Fired{};
  std::optional<Time> Finished;
  std::string Status;
  std::string ResultDir;
  std::string Summary;
};

json::Object RunToRecord(const RunRow& run) {
  return {{"id", run.ID},
          {"task_id", run.TaskID},
          {"fired_at", scheduler::ISOTime(run.Fired)},
          {"finished_at", scheduler::ISOOrNil(run.Finished)},
          {"status", run.Status},
          {"result_dir", NilIfEmpty(run.ResultDir)},
          {"summary", anon::MaskPaths(vault::Redact(run.Summary).Text)}};
}

}  // namespace

Reply ListRuns(const Deps& deps, const Request& request) {
  const int64_t id = TRY(ScheduleID(request));
  db::Pool& pool = *TRY(deps.RequirePool());
  const int64_t limit = std::min(request.QueryInt("limit", 1).value_or(kDefaultPage), kLargestPage);
  const int64_t offset = request.QueryInt("offset", 0).value_or(0);

  const int64_t total = TRY(pool.QueryOne<int64_t>(
      request.Ctx, "SELECT count(*) FROM schedule_runs WHERE schedule_id = $1::bigint", id));
  const std::vector<RunRow> rows = TRY(pool.Query<RunRow>(request.Ctx, R"(
      SELECT id, task_id, fired_at, finished_at, status, COALESCE(result_dir, ''), COALESCE(summary, '')
      FROM schedule_runs WHERE schedule_id = $1::bigint
      ORDER BY fired_at DESC, id DESC LIMIT $2 OFFSET $3)",
                                                          id, limit, offset));
  json::Array runs;
  for (const RunRow& row : rows) runs.emplace_back(RunToRecord(row));
  return WriteJSON(200, {{"runs", runs}, {"total", total}, {"limit", limit}, {"offset", offset}});
}

Reply RunResult(const Deps& deps, const Request& request) {
  const std::optional<int64_t> id = request.PathInt("id");
  const std::optional<int64_t> run = request.PathInt("run");
  if (!id || !run) return DetailErr(422, "id and run must be integers");
  db::Pool& pool = *TRY(deps.RequirePool());

  const auto row = TRY(pool.QueryOptional<std::pair<std::string, std::string>>(request.Ctx, R"(
      SELECT COALESCE(t.task_key, ''), COALESCE(r.result_dir, '')
      FROM schedule_runs r LEFT JOIN tasks t ON t.id = r.task_id
      WHERE r.id = $1 AND r.schedule_id = $2::bigint)",
                                                                               run, id));
  if (!row) return DetailErr(404, "run {} not found", *run);
  const auto& [task_key, result_dir] = *row;
  const std::string folder = scheduler::RunFolder(task_key, result_dir);
  if (folder.empty()) return DetailErr(404, "run has no result folder");

  const std::string text = TRY(OrDetail(
      scheduler::ReadRunFile(task_key, result_dir, "RESULT.md", kResultBytes), 404, "run has no RESULT.md"));
  return WriteJSON(200, {{"content", anon::MaskPaths(CapBytes(vault::Redact(text).Text, kResultBytes))}});
}

}  // namespace qv::api::schedules
