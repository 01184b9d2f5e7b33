#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/deps.h"
#include "base/context.h"
#include "context/taskscope/taskscope.h"

// How the knowledge, artifact, messaging and workflow routes turn a request into what it may reach: its limit
// and parameters, its task or repository, the task's scope and the repositories that a search covers. Each
// lookup fails with the refusal that the route answers, so a handler takes it with TRY.
namespace qv::api::scope {

// The query parameter "limit" when it is a decimal integer, else `fallback`; then held within 1 to `max`.
int64_t ClampLimit(const Request& request, int64_t fallback, int64_t max);

// A query parameter as a decimal integer, unclamped; `fallback` when it is absent, empty or not one.
int64_t IntParam(const Request& request, std::string_view name, int64_t fallback);

// The path value `name` as a decimal integer, any sign: 422 "<name> must be an integer" when it is none.
Result<int64_t> PathInteger(const Request& request, std::string_view name);

// The path value `name` as an id, a decimal integer of at least 1: 400 with `refusal` when it is none.
Result<int64_t> PathID(const Request& request, std::string_view name, std::string_view refusal);

struct Task {
  int64_t ID = 0;
  std::optional<int64_t> RepoID;
};

// The newest task with the key: 404 "task '<key>' not found", 500 with the database's text, or 503
// "database not configured" in a worker without a database.
Result<Task> TaskByKey(const Context& ctx, const Deps& deps, std::string_view task_key);

struct TaskRepo {
  int64_t TaskID = 0;
  int64_t RepoID = 0;
};

// As TaskByKey, for the routes that write into a task's repository memory; a task without a repository is
// refused with MemoryScopeError.
Result<TaskRepo> TaskRepoOr400(const Context& ctx, const Deps& deps, std::string_view task_key);

// The 400 answer to a task that has no repository to write into.
Error MemoryScopeError(std::string_view task_key);

// The repository of the path value "repo_id": 422 "repo_id must be an integer", 404 "repo <id> not found",
// 500 with the database's text, or 503 without a database. A negative id is looked up like any other.
Result<int64_t> RepoOr404(const Context& ctx, const Deps& deps, const Request& request);

struct ScopedTask {
  int64_t ID = 0;
  taskscope::Scope Scope;  // Checkouts and indexes are not probed.
};

// The newest task with the key and the repositories it may reach, refused as TaskByKey is. A task without a
// repository has the scope status "no_repository".
Result<ScopedTask> ScopeTask(const Context& ctx, const Deps& deps, std::string_view task_key);

// The ids of the query parameters "repo_id" and then "repo_ids", each a comma-separated list: pieces trimmed,
// empty ones skipped, order and duplicates kept. A piece that is no integer fails the whole list.
Result<std::vector<int64_t>> RequestedRepoIDs(const Request& request);

inline constexpr std::string_view kScopeOK = "ok";
inline constexpr std::string_view kScopeDenied = "denied";
inline constexpr std::string_view kScopeUnavailable = "unavailable";
inline constexpr std::string_view kScopeNoRepository = "no_repository";

// Which repositories a search covers, as its report shows them.
struct SearchScope {
  std::string Status;             // One of the kScope values.
  std::vector<int64_t> Searched;  // Empty unless the status is "ok".
  std::vector<int64_t> Denied;    // Requested but outside the scope.

  bool OK() const { return Status == kScopeOK; }
};

// The requested repositories that the scope lets the caller read, or `defaults` when none were requested.
// It never fails: a malformed list is the status "unavailable", nothing readable "denied" and no default
// "no_repository".
SearchScope ScopeSearch(const Request& request, std::span<const int64_t> defaults,
                        const taskscope::Scope& scope);

// Whether the request carries the configured token, read afresh; never when none is configured. The writes
// and reads that only the operator may make check this themselves.
bool MemoryOperator(const Request& request);

}  // namespace qv::api::scope
