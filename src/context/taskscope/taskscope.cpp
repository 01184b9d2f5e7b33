/*
 * Works out the repositories a task may read and the paths where it may write. ResolveTaskKey and
 * ResolveTask load a task row and hand it to Resolve, which fills one Scope through a Resolver:
 * first the primary and its dependencies, then the repositories that the task's texts refer to.
 * Workspace grants decide which dependencies are writable. Results that the caller already has in
 * ScopeInput replace the matching lookups. Database failures in the rows are logged and lower the
 * status, while the rest of the scope is still built.
 */
#include "context/taskscope/taskscope.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/collections.h"
#include "base/text.h"
#include "context/reporefs/repo_row.h"

namespace qv::taskscope {
namespace {

using reporefs::RepoRow;

struct TaskRow {
  int64_t ID = 0;
  // Empty for a task without a repository; Resolve turns that into id 0 and the status
  // "no_repository".
  std::optional<int64_t> RepoID;
  std::string CreatedBy;
  std::string Title;
  std::string Description;
  std::string Acceptance;
  std::string Key;
};

// Ends after the table name, so that each caller appends its own WHERE clause.
constexpr std::string_view kTaskRowSelect = R"(
    SELECT id, repo_id, COALESCE(created_by, ''), COALESCE(title, ''), COALESCE(description, ''),
           COALESCE(acceptance, ''), task_key
    FROM tasks)";

// Worktree, Workspace, Refs and Read stay unset, so Resolve looks all of them up itself.
ScopeInput InputOf(const TaskRow& task, bool capture) {
  return {.TaskID = task.ID,
          .TaskKey = task.Key,
          .RepoID = task.RepoID,
          .CreatedBy = task.CreatedBy,
          .Texts = {task.Title, task.Description, task.Acceptance},
          .Capture = capture};
}

// Builds the scope of a task that has a repository.
class Resolver {
 public:
  // Holds references, so the arguments must outlive the resolver. Results go straight into
  // `scope`.
  Resolver(const Context& ctx, db::Execer& db, const logging::Logger& log, const ScopeInput& input,
           Scope& scope)
      : ctx_(ctx), db_(db), log_(log), input_(input), scope_(scope) {}

  // Must run before AddReferences, which relies on the repositories added here to leave out
  // duplicates.
  void AddPrimaryAndDependencies() {
    const int64_t primary = scope_.PrimaryRepoID;
    const workspace::Result granted =
        input_.Workspace ? *input_.Workspace : workspace::Resolve(ctx_, &db_, log_, primary, input_.Worktree);
    scope_.Skipped = granted.Skipped;

    // Rows read ahead count only if they are for this primary; otherwise their dependencies and
    // indexes would belong to another repository.
    rows_ = input_.Read && input_.Read->RepoID == primary ? *input_.Read
                                                          : ReadRows(ctx_, db_, primary, input_.Capture);
    for (const RepoRow& row : ActiveRepos()) {
      const reporefs::Ref repo = row.AsRef();
      const auto grant = std::ranges::find(granted.Grants, row.ID, &workspace::Grant::RepoID);
      // The primary is tested before the grants: it is writable at the worktree or, without one,
      // at its own checkout. A dependency is writable only at the path of its grant, and without a
      // grant it is added for reading.
      if (row.ID == primary) {
        Add(repo, kRolePrimary, Or(input_.Worktree, repo.Path));
      } else if (grant != granted.Grants.end()) {
        Add(repo, kRoleDependency, grant->Path);
      } else {
        Add(repo, kRoleDependency, std::nullopt);
      }
    }
  }

  void AddReferences() {
    const reporefs::Result refs = input_.Refs ? *input_.Refs
                                              : reporefs::Resolve(ctx_, &db_, log_, scope_.PrimaryRepoID,
                                                                  input_.CreatedBy, input_.Texts);
    scope_.Unresolved = refs.Unresolved;
    for (const reporefs::Ref& ref : refs.Refs) {
      // CanRead looks at the scope as it grows, so a dependency that is also mentioned keeps its
      // role and rights, and a repository referred to twice is added once.
      if (!scope_.CanRead(ref.ID)) Add(ref, kRoleReference, std::nullopt);
    }
  }

 private:
  // The primary, then its dependencies, each once; what could not be read is logged.
  std::span<const RepoRow> ActiveRepos() {
    // ReadRows still asks for the primary when the dependencies cannot be read, so the scope keeps
    // the primary and is marked as possibly incomplete.
    if (!rows_.Dependencies) {
      log_.Warn("task scope: dependency configuration unreadable",
                {{"repo", scope_.PrimaryRepoID}, {"err", rows_.Dependencies.error()}});
      scope_.Status = kStatusUnavailable;
    }
    // The span points into rows_, a member, and so stays valid while the resolver lives and rows_
    // is not reassigned.
    if (rows_.Repos) return *rows_.Repos;
    log_.Warn("task scope: repository lookup failed", {{"err", rows_.Repos.error()}});
    scope_.Status = kStatusUnavailable;
    return {};
  }

  // The presence of `writable_path`, not its text, grants the right to write; std::nullopt means
  // read only.
  void Add(const reporefs::Ref& source, std::string_view role,
           const std::optional<std::string>& writable_path) {
    Repo repo{.ID = source.ID,
              .Name = source.Name,
              .Provider = source.Provider,
              .DefaultBranch = source.DefaultBranch,
              .Role = std::string(role),
              .Write = writable_path.has_value(),
              .WritablePath = writable_path.value_or("")};
    if (input_.Capture) {
      const std::string dir = Or(repo.WritablePath, source.Path);
      // The caller's checkout describes the worktree alone, so it is reused only where that is the
      // directory to probe. With the worktree /w, a dependency granted at /d is still probed.
      const bool known = input_.WorktreeCheckout && !dir.empty() && dir == input_.Worktree;
      repo.Checkout = known ? *input_.WorktreeCheckout : ProbeCheckout(ctx_, log_, repo.ID, dir);
      // Referenced repositories are not among the rows read ahead, so they end up in ProbeIndex.
      const auto read = rows_.Indexes.find(repo.ID);
      repo.Index = read != rows_.Indexes.end() ? IndexOf(read->second, log_, repo.ID)
                                               : ProbeIndex(ctx_, db_, log_, repo.ID);
    }
    scope_.Repos.push_back(std::move(repo));
  }

  const Context& ctx_;
  db::Execer& db_;
  const logging::Logger& log_;
  const ScopeInput& input_;
  Scope& scope_;
  Rows rows_;
};

// `right` is a pointer to the Read or Write member, which lets one loop serve both lists.
std::vector<int64_t> IDsWith(const std::vector<Repo>& repos, bool Repo::* right) {
  std::vector<int64_t> ids;
  for (const Repo& repo : repos) {
    if (repo.*right) ids.push_back(repo.ID);
  }
  std::ranges::sort(ids);
  return ids;
}

}  // namespace

std::vector<int64_t> Scope::ReadableIDs() const { return IDsWith(Repos, &Repo::Read); }

std::vector<int64_t> Scope::WritableIDs() const { return IDsWith(Repos, &Repo::Write); }

bool Scope::CanRead(int64_t repo_id) const {
  const auto repo = std::ranges::find(Repos, repo_id, &Repo::ID);
  return repo != Repos.end() && repo->Read;
}

Filtered Scope::Filter(std::span<const int64_t> requested) const {
  // An empty list means everything readable, so a caller whose own selection came out empty must
  // not pass it on to mean nothing.
  if (requested.empty()) return {.Allowed = ReadableIDs()};
  Filtered filtered;
  // With 3 and 7 readable, a request for 7, 9, 7 gives Allowed {7} and Denied {9}.
  for (const int64_t id : Unique(std::vector(requested.begin(), requested.end()))) {
    (CanRead(id) ? filtered.Allowed : filtered.Denied).push_back(id);
  }
  return filtered;
}

// Failures stay inside the returned Results and are not logged here; ActiveRepos and IndexOf
// report them.
Rows ReadRows(const Context& ctx, db::Execer& db, int64_t repo_id, bool capture) {
  Rows rows{.RepoID = repo_id, .Dependencies = DependentRepoIDs(ctx, &db, repo_id)};
  std::vector<int64_t> ids = {repo_id};
  if (rows.Dependencies) AppendAll(ids, *rows.Dependencies);
  // array_position sorts the rows by their first place in `ids`, which puts the primary first: {5,
  // 9, 2} comes back as 5, 9, 2, without those that are inactive. A row matches ANY once, so an id
  // listed twice does not repeat its repository.
  constexpr std::string_view kInOrder =
      "WHERE id = ANY($1::bigint[]) AND active ORDER BY array_position($1::bigint[], id::bigint)";
  rows.Repos = db.Query<RepoRow>(ctx, fmt::format("{} {}", reporefs::kSelectRepos, kInOrder), ids);
  if (capture && rows.Repos) {
    for (const RepoRow& repo : *rows.Repos) rows.Indexes.emplace(repo.ID, ReadIndex(ctx, db, repo.ID));
  }
  return rows;
}

Scope Resolve(const Context& ctx, db::Execer* db, const logging::Logger& log, const ScopeInput& input) {
  Scope scope{.TaskID = input.TaskID,
              .TaskKey = input.TaskKey,
              .PrimaryRepoID = input.RepoID.value_or(0),
              .Status = std::string(kStatusOK)};
  // Without a database the status is "no_repository" too, even if the input names a repository.
  if (db == nullptr || scope.PrimaryRepoID == 0) {
    scope.Status = kStatusNoRepository;
    return scope;
  }
  Resolver resolver(ctx, *db, log, input, scope);
  resolver.AddPrimaryAndDependencies();
  resolver.AddReferences();
  return scope;
}

std::optional<Scope> ResolveTaskKey(const Context& ctx, db::Execer* db, const logging::Logger& log,
                                    std::string_view task_key, bool capture) {
  if (db == nullptr) return std::nullopt;
  const auto task = db->QueryOne<TaskRow>(
      ctx, fmt::format("{} WHERE task_key = $1 ORDER BY id DESC LIMIT 1", kTaskRowSelect), task_key);
  // A failed query and a missing row look alike to the caller here, and neither is logged.
  if (!task) return std::nullopt;
  return Resolve(ctx, db, log, InputOf(*task, capture));
}

std::optional<Scope> ResolveTask(const Context& ctx, db::Execer* db, const logging::Logger& log,
                                 int64_t task_id, bool capture) {
  if (db == nullptr) return std::nullopt;
  const auto task = db->QueryOne<TaskRow>(ctx, fmt::format("{} WHERE id = $1", kTaskRowSelect), task_id);
  if (!task) return std::nullopt;
  return Resolve(ctx, db, log, InputOf(*task, capture));
}

Result<std::vector<int64_t>> DependentRepoIDs(const Context& ctx, db::Execer* db, int64_t repo_id) {
  // Answers without a query. A failed read stays an error, so that Resolve can tell it from a
  // repository that has no dependencies.
  if (db == nullptr || repo_id == 0) return std::vector<int64_t>();
  return db->QueryOne<std::vector<int64_t>>(ctx, "SELECT dependent_repo_ids FROM repos WHERE id = $1",
                                            repo_id);
}

}  // namespace qv::taskscope
