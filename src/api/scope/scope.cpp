#include "api/scope/scope.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "base/text.h"
#include "platform/config/config.h"
#include "platform/httpapi/middleware.h"

namespace qv::api::scope {
namespace {

Result<db::Pool*> RequirePool(const Deps& deps) {
  if (deps.Pool == nullptr) return DetailErr(503, "database not configured");
  return deps.Pool;
}

Error NoTask(std::string_view task_key) { return DetailErr(404, "task '{}' not found", task_key); }

}  // namespace

int64_t ClampLimit(const Request& request, int64_t fallback, int64_t max) {
  const int64_t limit = ParseInt(request.Query("limit")).value_or(fallback);
  return std::max<int64_t>(std::min(limit, max), 1);
}

int64_t IntParam(const Request& request, std::string_view name, int64_t fallback) {
  return ParseInt(request.Query(name)).value_or(fallback);
}

Result<int64_t> PathInteger(const Request& request, std::string_view name) {
  return OrDetail(request.PathInt(name), 422, fmt::format("{} must be an integer", name));
}

Result<int64_t> PathID(const Request& request, std::string_view name, std::string_view refusal) {
  return OrDetail(request.PathID(name), 400, refusal);
}

Result<Task> TaskByKey(const Context& ctx, const Deps& deps, std::string_view task_key) {
  constexpr std::string_view kSelect =
      "SELECT id, repo_id FROM tasks WHERE task_key = $1 ORDER BY id DESC LIMIT 1";
  db::Pool& pool = *TRY(RequirePool(deps));
  const std::optional<Task> task = TRY(OrDetail(pool.QueryOptional<Task>(ctx, kSelect, task_key), 500));
  if (!task) return NoTask(task_key);
  return *task;
}

Result<TaskRepo> TaskRepoOr400(const Context& ctx, const Deps& deps, std::string_view task_key) {
  const Task task = TRY(TaskByKey(ctx, deps, task_key));
  if (!task.RepoID) return MemoryScopeError(task_key);
  return TaskRepo{.TaskID = task.ID, .RepoID = *task.RepoID};
}

Error MemoryScopeError(std::string_view task_key) {
  return DetailErr(400,
                   "task '{}' has no repository — memory is repo-scoped, so there is nothing to write into",
                   task_key);
}

Result<int64_t> RepoOr404(const Context& ctx, const Deps& deps, const Request& request) {
  const int64_t id = TRY(PathInteger(request, "repo_id"));
  db::Pool& pool = *TRY(RequirePool(deps));
  const auto found =
      TRY(OrDetail(pool.QueryOptional<int64_t>(ctx, "SELECT 1 FROM repos WHERE id = $1::bigint", id), 500));
  if (!found) return DetailErr(404, "repo {} not found", id);
  return id;
}

Result<ScopedTask> ScopeTask(const Context& ctx, const Deps& deps, std::string_view task_key) {
  constexpr std::string_view kSelect = R"(
      SELECT id, repo_id, COALESCE(created_by, ''), COALESCE(title, ''), COALESCE(description, ''),
             COALESCE(acceptance, '')
      FROM tasks WHERE task_key = $1 ORDER BY id DESC LIMIT 1)";
  using Row = std::tuple<int64_t, std::optional<int64_t>, std::string, std::string, std::string, std::string>;
  db::Pool& pool = *TRY(RequirePool(deps));
  const std::optional<Row> row = TRY(OrDetail(pool.QueryOptional<Row>(ctx, kSelect, task_key), 500));
  if (!row) return NoTask(task_key);
  auto& [id, repo_id, created_by, title, description, acceptance] = *row;
  const taskscope::ScopeInput input{.TaskID = id,
                                    .TaskKey = std::string(task_key),
                                    .RepoID = repo_id,
                                    .CreatedBy = created_by,
                                    .Texts = {title, description, acceptance}};
  return ScopedTask{.ID = id, .Scope = taskscope::Resolve(ctx, &pool, deps.Log, input)};
}

Result<std::vector<int64_t>> RequestedRepoIDs(const Request& request) {
  std::vector<int64_t> ids;
  for (const std::string_view name : {"repo_id", "repo_ids"}) {
    const std::string list = request.Query(name);
    for (const std::string_view piece : Split(list, ",")) {
      const std::string_view text = Trim(piece);
      if (text.empty()) continue;
      const std::optional<int64_t> id = ParseInt(text);
      if (!id) return Errorf("{} holds {}, which is not a repository id", name, Quoted(text));
      ids.push_back(*id);
    }
  }
  return ids;
}

SearchScope ScopeSearch(const Request& request, std::span<const int64_t> defaults,
                        const taskscope::Scope& scope) {
  const Result<std::vector<int64_t>> requested = RequestedRepoIDs(request);
  if (!requested) return {.Status = std::string(kScopeUnavailable)};
  if (requested->empty()) {
    if (defaults.empty()) return {.Status = std::string(kScopeNoRepository)};
    return {.Status = std::string(kScopeOK), .Searched = {defaults.begin(), defaults.end()}};
  }
  taskscope::Filtered split = scope.Filter(*requested);
  SearchScope outcome{.Denied = std::move(split.Denied)};
  outcome.Status = split.Allowed.empty() ? kScopeDenied : kScopeOK;
  outcome.Searched = std::move(split.Allowed);
  return outcome;
}

bool MemoryOperator(const Request& request) {
  return httpapi::HasToken(request, config::Current()->InternalAPIToken);
}

}  // namespace qv::api::scope
