/*
 * Checks that every repository a memory refers to exists and lies within an allowed list.
 * ValidateReferenceScope walks the memory's own repository, its revision conditions and its
 * evidence; tasks and runs are first resolved to their repository and then pass the same
 * CheckRelatedRepo. The first failure ends the walk and is returned.
 */
#include <algorithm>
#include <optional>
#include <tuple>

#include "knowledge/memory/provenance.h"

namespace qv::memory {
namespace {

// Puts the id into the message and keeps the kind, so callers can still tell the errors apart by
// kind.
Error RepoError(const ErrorKind& kind, int64_t repo_id) {
  return Error(fmt::format("{}: {}", kind.Message(), repo_id)).WithKind(kind);
}

// The repository of a task, or why there is none.
Result<int64_t> TaskRepo(const Context& ctx, db::Execer& db, int64_t task_id) {
  const auto repo =
      db.QueryOne<std::optional<int64_t>>(ctx, "SELECT repo_id FROM tasks WHERE id=$1", task_id);
  // Two levels are unwrapped: the outer one is empty if no row could be read, the inner one if the
  // task's repo_id is NULL.
  if (!repo) return Invalidf("evidence task does not exist or cannot be resolved");
  if (!*repo) return Invalidf("evidence task has no repository");
  return **repo;
}

Result<int64_t> RunRepo(const Context& ctx, db::Execer& db, int64_t run_id, std::optional<int64_t> task_id) {
  const auto run = db.QueryOne<std::tuple<int64_t, std::optional<int64_t>>>(
      ctx, "SELECT t.id, t.repo_id FROM task_runs r JOIN tasks t ON t.id=r.task_id WHERE r.id=$1", run_id);
  if (!run) return Invalidf("evidence run does not exist or cannot be resolved");
  const auto& [run_task, repo] = *run;
  // Evidence that names both a task and a run must name a matching pair: a run of task 3 is
  // refused when the evidence says task 4.
  if (task_id && *task_id != run_task) return Invalidf("evidence run does not belong to task");
  if (!repo) return Invalidf("evidence run has no repository");
  return *repo;
}

}  // namespace

Status CheckRelatedRepo(const Context& ctx, db::Execer& db, int64_t repo_id,
                        std::span<const int64_t> allowed) {
  const auto found = db.QueryOptional<int64_t>(ctx, "SELECT 1 FROM repos WHERE id = $1", repo_id);
  // A failed query is answered as out of scope, so a repository that could not be looked up is
  // never let through.
  if (!found) return RepoError(kErrRelatedRepoScope, repo_id);
  // Existence is tested before the list, so an id without a repository is reported as missing even
  // if `allowed` contains it.
  if (!*found) return RepoError(kErrRelatedRepoMissing, repo_id);
  if (std::find(allowed.begin(), allowed.end(), repo_id) == allowed.end()) {
    return RepoError(kErrRelatedRepoScope, repo_id);
  }
  return {};
}

Status ValidateReferenceScope(const Context& ctx, db::Execer& db, int64_t repo_id,
                              std::span<const int64_t> allowed, const Provenance& provenance,
                              std::span<const EvidenceRef> evidence) {
  TRY(CheckRelatedRepo(ctx, db, repo_id, allowed));
  for (const RevisionCondition& condition : provenance.RevisionConditions) {
    if (condition.RepoID) TRY(CheckRelatedRepo(ctx, db, *condition.RepoID, allowed));
  }
  for (const EvidenceRef& ref : evidence) {
    // A RepoID of 0 stands for the memory's own repository.
    TRY(CheckRelatedRepo(ctx, db, ref.RepoID != 0 ? ref.RepoID : repo_id, allowed));
    if (ref.TaskID) TRY(CheckRelatedRepo(ctx, db, TRY(TaskRepo(ctx, db, *ref.TaskID)), allowed));
    if (ref.RunID) TRY(CheckRelatedRepo(ctx, db, TRY(RunRepo(ctx, db, *ref.RunID, ref.TaskID)), allowed));
  }
  return {};
}

}  // namespace qv::memory
