#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/schedules/handlers.h"
#include "base/text.h"
#include "scheduler/scheduler.h"
#include "scheduler/spec.h"

namespace qv::api::schedules {
namespace {

using scheduler::ISOOrNil;
using scheduler::ParseSchedule;

struct ListedRow {
  int64_t ID = 0;
  std::string Name;
  std::string Expression;
  std::string Timezone;
  std::optional<int64_t> TaskID;
  bool Enabled = false;
  std::optional<Time> LastRun;
  std::optional<Time> Created;
  std::optional<std::string> TaskKey;
  std::optional<std::string> TaskTitle;
  std::optional<std::string> TaskStatus;
};

struct NewSchedule {
  std::string Name;
  std::string Expression;
  std::string Timezone;
  int64_t TaskID = 0;
  bool Enabled = true;

  static void Fields(auto& self, auto&& field) {
    field("name", self.Name);
    field("cron_expr", self.Expression);
    field("timezone", self.Timezone);
    field("task_id", self.TaskID);
    field("enabled", self.Enabled);
  }
};

json::Object ToRecord(const ListedRow& row, Time now) {
  const Result<scheduler::Schedule> schedule = ParseSchedule(row.Expression, row.Timezone);
  std::optional<Time> next;
  if (schedule && row.Enabled) next = schedule->FirstFire(row.LastRun, row.Created, now);
  return {{"id", row.ID},
          {"name", row.Name},
          {"cron_expr", row.Expression},
          {"timezone", row.Timezone},
          {"task_id", row.TaskID},
          {"enabled", row.Enabled},
          {"last_run_at", ISOOrNil(row.LastRun)},
          {"next_run_at", ISOOrNil(next)},
          {"description", schedule ? schedule->Describe() : "invalid: " + schedule.error().Message()},
          {"task_key", row.TaskKey},
          {"task_title", row.TaskTitle},
          {"task_status", row.TaskStatus}};
}

// The text to store in a column. Only the expression and the zone are checked here; the database judges the
// rest.
Result<std::optional<std::string>> ColumnText(std::string_view column, const json::Value& value) {
  if (column != "cron_expr" && column != "timezone") {
    if (value.IsNull()) return std::nullopt;
    return value.IsString() ? value.String() : json::Encode(value);
  }
  if (!value.IsString()) return DetailErr(400, "{} must be a string", column);
  const std::string_view text = Trim(value.String());
  TRY(OrDetail(column == "timezone" ? ParseSchedule("@daily", text) : ParseSchedule(text, "UTC"), 400));
  return std::string(text);
}

// The change stands even if this fails: the next reload or start applies it.
void Reload(const Deps& deps, const Context& ctx) {
  if (const Result<size_t> reloaded = deps.Sched->ReloadSchedules(ctx); !reloaded) {
    deps.Log.Warn("schedule reload failed", {{"err", reloaded.error()}});
  }
}

Error NotFound(int64_t id) { return DetailErr(404, "schedule {} not found", id); }

}  // namespace

Reply List(const Deps& deps, const Request& request) {
  db::Pool& pool = *TRY(deps.RequirePool());
  const std::vector<ListedRow> rows = TRY(pool.Query<ListedRow>(request.Ctx, R"(
      SELECT s.id, s.name, s.cron_expr, s.timezone, s.task_id, s.enabled, s.last_run_at, s.created_at,
             t.task_key, t.title, t.status
      FROM schedules s LEFT JOIN tasks t ON t.id = s.task_id ORDER BY s.id)"));
  json::Array records;
  for (const ListedRow& row : rows) records.emplace_back(ToRecord(row, request.Ctx.Now()));
  return WriteJSON(200, {{"schedules", records}});
}

Reply Create(const Deps& deps, const Request& request) {
  const NewSchedule body = TRY(OrDetail(BindJSON<NewSchedule>(request), 422, "invalid body"));
  const std::string_view expression = Trim(body.Expression);
  const std::string zone = FirstNonBlank(body.Timezone, "UTC");
  const scheduler::Schedule schedule = TRY(OrDetail(ParseSchedule(expression, zone), 400));
  db::Pool& pool = *TRY(deps.RequirePool());

  const std::optional<int64_t> id =
      TRY(pool.QueryOptional<int64_t>(request.Ctx, R"(
      INSERT INTO schedules (name, cron_expr, timezone, task_id, enabled)
      SELECT $1::text, $2::text, $3::text, id, $5::boolean FROM tasks WHERE id = $4::bigint
      RETURNING id)",
                                      body.Name, expression, zone, body.TaskID, body.Enabled));
  if (!id) return DetailErr(400, "task {} not found", body.TaskID);
  Reload(deps, request.Ctx);
  const Time next = schedule.FirstFire(std::nullopt, std::nullopt, request.Ctx.Now());
  return WriteJSON(200, {{"id", *id}, {"description", schedule.Describe()}, {"next_run_at", ISOOrNil(next)}});
}

Reply Update(const Deps& deps, const Request& request) {
  const int64_t id = TRY(ScheduleID(request));
  const json::Value body = TRY(OrDetail(BindJSON(request), 422, "invalid body"));
  if (!body.IsObject()) return DetailErr(422, "invalid body");

  db::Params params;
  std::string sql = "UPDATE schedules SET updated_at = NOW()";
  std::vector<std::string> updated;
  for (std::string_view column : {"name", "cron_expr", "timezone", "task_id", "enabled"}) {
    if (!body.Has(column)) continue;
    const std::optional<std::string> text = TRY(ColumnText(column, body[column]));
    sql += fmt::format(", {} = {}", column, params.Add(text));
    updated.emplace_back(column);
  }
  if (updated.empty()) return DetailErr(400, "no fields to update");
  sql += fmt::format(" WHERE id = {}::bigint", params.Add(id));
  updated.emplace_back("id");

  db::Pool& pool = *TRY(deps.RequirePool());
  if (TRY(pool.Exec(request.Ctx, sql, params)) == 0) return NotFound(id);
  Reload(deps, request.Ctx);
  return WriteJSON(200, {{"id", id}, {"updated", updated}});
}

Reply Delete(const Deps& deps, const Request& request) {
  db::Pool& pool = *TRY(deps.RequirePool());
  const int64_t id = TRY(ScheduleID(request));
  if (TRY(pool.Exec(request.Ctx, "DELETE FROM schedules WHERE id = $1::bigint", id)) == 0) {
    return NotFound(id);
  }
  Reload(deps, request.Ctx);
  return WriteJSON(200, {{"id", id}, {"deleted", true}});
}

}  // namespace qv::api::schedules
