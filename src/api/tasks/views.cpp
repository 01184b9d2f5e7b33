/*
 * Answers the task list and the view of one task from the database. Both share one SELECT and the
 * Task struct: List adds filters and a page to it, Show a key, and then joins in the latest run
 * and the reason for a bad ending. Error texts are redacted and then shortened before they leave.
 * Without a database the list is empty, while a single task is refused with 503.
 */
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "api/tasks/handlers.h"
#include "base/text.h"
#include "vault/redactor.h"

namespace qv::api::tasks {
namespace {

constexpr int64_t kDefaultPageSize = 50;
constexpr int64_t kMaxPageSize = 500;
// Counted in characters rather than bytes, and taken from the end of the text, where the last
// error stands.
constexpr size_t kErrorLogChars = 2000;

// The columns stand in the order of Task's members, git_flow last, so change the two together. The
// left join keeps tasks that have no repository; their repo_name is empty.
constexpr std::string_view kSelectTasks = R"(
    SELECT t.id, t.task_key, t.title, t.status, t.task_type, t.priority, COALESCE(r.name, ''), t.agent_vendor,
           COALESCE(t.claude_model, ''), t.created_at, t.updated_at, COALESCE(t.git_flow, '')
    FROM tasks t LEFT JOIN repos r ON r.id = t.repo_id)";

struct Task {
  int64_t ID = 0;
  std::string Key;
  std::string Title;
  std::string Status;
  std::string Type;
  int64_t Priority = 0;
  std::string RepoName;
  std::string Vendor;
  std::string Model;
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;
  std::string GitFlow;  // Not in the list.

  // These are the fields of a list entry. GitFlow is left out here, and Show sets it on its own
  // answer.
  static void Fields(auto& self, auto&& field) {
    field("id", self.ID);
    field("task_key", self.Key);
    field("title", self.Title);
    field("status", self.Status);
    field("task_type", self.Type);
    field("priority", self.Priority);
    field("repo_name", self.RepoName);
    field("agent_vendor", self.Vendor);
    field("claude_model", self.Model);
    field("created_at", self.CreatedAt);
    field("updated_at", self.UpdatedAt);
  }
};

struct TaskPage {
  std::vector<Task> Tasks;

  static void Fields(auto& self, auto&& field) {
    field("tasks", self.Tasks);
    // The size of this page, not of the whole result: 62 tasks with the default limit give a count
    // of 50.
    field("count", self.Tasks.size());
  }
};

struct Run {
  int64_t Attempt = 0;
  std::string Status;
  std::string PRURL;
  int64_t Turns = 0;
  json::Raw CostUSD;
  std::string ErrorLog;
  std::optional<Time> StartedAt;
  std::optional<Time> FinishedAt;

  static void Fields(auto& self, auto&& field) {
    field("attempt", self.Attempt);
    field("status", self.Status);
    field("pr_url", self.PRURL);
    field("turns", self.Turns);
    field("cost_usd", self.CostUSD);
    field("error_log", self.ErrorLog);
    field("started_at", self.StartedAt);
    field("finished_at", self.FinishedAt);
  }
};

// Attempts are numbered anew with every job, so only the id tells which run is the latest.
Result<Run> LatestRun(const Context& ctx, db::Execer& db, int64_t task_id) {
  constexpr std::string_view kSelect = R"(
      SELECT attempt, status, COALESCE(pr_url, ''), COALESCE(turns, 0), cost_usd, COALESCE(error_log, ''),
             started_at, finished_at
      FROM task_runs WHERE task_id = $1 ORDER BY id DESC LIMIT 1)";
  // A task without runs ends here with an error, which Show takes as a reason to leave latest_run
  // out.
  Run run = TRY(db.QueryOne<Run>(ctx, kSelect, task_id));
  // Redaction comes first, because a cut through the middle of a secret would leave a rest that no
  // longer matches it.
  run.ErrorLog = Tail(vault::Redact(run.ErrorLog).Text, kErrorLogChars);
  return run;
}

// Why a task ended in failed or blocked: the newest reason that its runs or its events give. A task that
// fails in its setup has no run that could hold one.
std::optional<std::string> EndingReason(const Context& ctx, db::Execer& db, const Task& task) {
  // Old errors stay in the tables after a task moves on, so the status decides whether they still
  // count.
  if (task.Status != "failed" && task.Status != "blocked") return std::nullopt;
  // A run that has not finished is placed by its start. Without NULLS LAST, PostgreSQL would put
  // rows that have no time first in a descending order, and such a row would win over each dated
  // one.
  constexpr std::string_view kSelect = R"(
      SELECT reason FROM (
        SELECT payload->>'error' AS reason, created_at AS at FROM task_events
        WHERE task_id = $1 AND COALESCE(payload->>'error', '') <> ''
        UNION ALL
        SELECT error_log, COALESCE(finished_at, started_at) FROM task_runs
        WHERE task_id = $1 AND COALESCE(error_log, '') <> ''
      ) reasons ORDER BY at DESC NULLS LAST LIMIT 1)";
  const auto reason = db.QueryOptional<std::string>(ctx, kSelect, task.ID);
  // The first test covers a failed query, the second an empty result. Both leave the task without
  // a reason instead of failing the whole view.
  if (!reason || !*reason) return std::nullopt;
  return Tail(vault::Redact(**reason).Text, kErrorLogChars);
}

// A filter that is not given stays out of the statement, so that each combination gets the plan of its index.
Result<db::Rows> SelectPage(db::Execer& db, const Request& request) {
  // WHERE TRUE lets each filter be appended with AND, whichever of them comes first. The statement
  // takes in placeholders, and the values travel as parameters.
  std::string sql = fmt::format("{} WHERE TRUE", kSelectTasks);
  db::Params params;
  if (const std::string status = request.Query("status"); !status.empty()) {
    sql += fmt::format(" AND t.status = {}", params.Add(status));
  }
  if (const std::string repo_id = request.Query("repo_id"); !repo_id.empty()) {
    // The text is cast by the database, so repo_id=x fails the query and is answered with 500.
    sql += fmt::format(" AND t.repo_id = {}::bigint", params.Add(repo_id));
  }
  // A limit outside 1 to 500 is dropped, not clamped: 501 gives 50. An offset below 1 counts as 0
  // in the same way.
  const int64_t limit = request.QueryInt("limit", 1, kMaxPageSize).value_or(kDefaultPageSize);
  sql += " ORDER BY t.id DESC LIMIT " + params.Add(limit);
  sql += " OFFSET " + params.Add(request.QueryInt("offset", 1).value_or(0));
  return db.QueryRows(request.Ctx, sql, params);
}

}  // namespace

Reply List(const Deps& deps, const Request& request) {
  if (deps.Pool == nullptr) return WriteJSON(200, {{"tasks", json::Array()}});
  const db::Rows rows = TRY(SelectPage(*deps.Pool, request));
  return WriteJSON(200, TaskPage{.Tasks = rows.Readable<Task>()});
}

Reply Show(const Deps& deps, const Request& request) {
  if (deps.Pool == nullptr) return DetailErr(503, "no database");
  const std::string key = request.PathValue("task_key");
  const Result<Task> task = deps.Pool->QueryOne<Task>(
      request.Ctx, fmt::format("{} WHERE t.task_key = $1 ORDER BY t.id DESC LIMIT 1", kSelectTasks), key);
  // Only a missing row is a 404; other database errors are passed on as they are.
  if (task.Is(db::kErrNoRows)) return DetailErr(404, "task not found: {}", key);
  if (!task) return task.error();

  json::Value answer = *task;
  answer.Set("git_flow", task->GitFlow);
  // A failed read of the run drops this field but not the answer.
  if (const Result<Run> run = LatestRun(request.Ctx, *deps.Pool, task->ID)) answer.Set("latest_run", *run);
  const std::optional<std::string> reason = EndingReason(request.Ctx, *deps.Pool, *task);
  // Set in each case, so that a client finds null when there is no reason.
  answer.Set("error", reason ? json::Value(*reason) : json::Value());
  return WriteJSON(200, answer);
}

}  // namespace qv::api::tasks
