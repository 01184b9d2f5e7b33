#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "context/reporefs/repo_row.h"
#include "context/reporefs/reporefs.h"
#include "context/taskscope/identity.h"
#include "context/workspace/workspace.h"
#include "platform/db/db.h"
#include "platform/logging/logger.h"

// Which repositories a task may reach, and with which rights. Whatever reads across repositories on a task's
// behalf bounds itself by this. `db` is null in a worker without a database.
namespace qv::taskscope {

inline constexpr std::string_view kStatusOK = "ok";
inline constexpr std::string_view kStatusUnavailable = "unavailable";  // The scope may be incomplete.
inline constexpr std::string_view kStatusNoRepository = "no_repository";

inline constexpr std::string_view kRolePrimary = "primary";
inline constexpr std::string_view kRoleDependency = "dependency";
inline constexpr std::string_view kRoleReference = "reference";

struct Repo {
  int64_t ID = 0;
  std::string Name;
  std::string Provider;
  std::string DefaultBranch;
  std::string Role;
  bool Read = true;
  bool Write = false;
  std::string WritablePath;
  taskscope::Checkout Checkout;
  taskscope::Index Index;

  static void Fields(auto& self, auto&& field) {
    field("repo_id", self.ID);
    field("name", self.Name);
    field("provider", self.Provider, json::kOmitEmpty);
    field("default_branch", self.DefaultBranch, json::kOmitEmpty);
    field("role", self.Role);
    field("read", self.Read);
    field("write", self.Write);
    field("writable_path", self.WritablePath, json::kOmitEmpty);
    field("checkout", self.Checkout);
    field("index", self.Index);
  }
};

struct Filtered {
  std::vector<int64_t> Allowed;
  std::vector<int64_t> Denied;
};

struct Scope {
  int64_t TaskID = 0;  // 0 when a repository alone was resolved.
  std::string TaskKey;
  int64_t PrimaryRepoID = 0;
  std::string Status;
  std::vector<Repo> Repos;              // The primary, then the dependencies, then the references.
  std::vector<std::string> Unresolved;  // Mentions that name no active repository.
  std::vector<std::string> Skipped;     // Why entries of the dependent workspace were not granted.

  // Both ascending.
  std::vector<int64_t> ReadableIDs() const;
  std::vector<int64_t> WritableIDs() const;
  bool CanRead(int64_t repo_id) const;
  // Splits the distinct ids of a request, in its order. An empty request asks for all that is readable.
  Filtered Filter(std::span<const int64_t> requested) const;

  static void Fields(auto& self, auto&& field) {
    field("task_id", self.TaskID, json::kOmitEmpty);
    field("task_key", self.TaskKey, json::kOmitEmpty);
    field("primary_repo_id", self.PrimaryRepoID, json::kOmitEmpty);
    field("status", self.Status);
    field("repos", self.Repos, json::kNullIfEmpty);
    field("unresolved", self.Unresolved, json::kOmitEmpty);
    field("skipped", self.Skipped, json::kOmitEmpty);
  }
};

// What Resolve reads of the database for a repository and its dependencies, read apart so that a run can read
// it before its worktree is there: their configuration, their rows and, with `capture`, their indexes. The
// Resolve that takes it reports what failed in it.
struct Rows {
  int64_t RepoID = 0;
  Result<std::vector<int64_t>> Dependencies = std::vector<int64_t>();
  Result<std::vector<reporefs::RepoRow>> Repos = std::vector<reporefs::RepoRow>();  // The active ones.
  std::map<int64_t, Result<Index>> Indexes;
};

Rows ReadRows(const Context& ctx, db::Execer& db, int64_t repo_id, bool capture);

struct ScopeInput {
  int64_t TaskID = 0;
  std::string TaskKey;
  std::optional<int64_t> RepoID;
  std::string CreatedBy;
  std::vector<std::string> Texts;  // Title, description and acceptance criteria.
  std::string Worktree;
  // Fills in each repository's Checkout and Index, for two git processes and a query each.
  bool Capture = false;
  // The commit and branch of Worktree, when the caller has read them already.
  std::optional<Checkout> WorktreeCheckout;
  // What the caller has resolved already.
  std::optional<workspace::Result> Workspace;
  std::optional<reporefs::Result> Refs;
  // The rows of RepoID, if ReadRows has read them; those of another repository are read again. The indexes of
  // referenced repositories are read anyway.
  std::optional<Rows> Read;
};

// Never fails: a problem becomes a status and a log record.
Scope Resolve(const Context& ctx, db::Execer* db, const logging::Logger& log, const ScopeInput& input);

// The scope of the newest task with this key; nothing when there is none or it cannot be read.
std::optional<Scope> ResolveTaskKey(const Context& ctx, db::Execer* db, const logging::Logger& log,
                                    std::string_view task_key, bool capture);
// The scope of the task with this id, whatever later task has taken its key.
std::optional<Scope> ResolveTask(const Context& ctx, db::Execer* db, const logging::Logger& log,
                                 int64_t task_id, bool capture);

// The dependencies as configured. Empty without a database and for id 0; a missing row is an error.
Result<std::vector<int64_t>> DependentRepoIDs(const Context& ctx, db::Execer* db, int64_t repo_id);

}  // namespace qv::taskscope
