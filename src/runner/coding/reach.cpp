/*
 * Hands the run's identifiers and the task's own words to the context resolvers, and turns what
 * they find into events and log lines on the way back. The results of ResolveWorkspace and
 * ResolveRepoRefs are inputs to ResolveScope, so those two have to come first. ResolveBacklogRefs
 * stands apart: it needs only the task's texts and yields text for the prompt. A finding too small
 * to report is still returned.
 */
#include "runner/coding/reach.h"

#include "base/collections.h"
#include "base/json.h"
#include "base/text.h"
#include "context/backlogrefs/backlogrefs.h"
#include "platform/db/db.h"

namespace qv::runner::coding {
namespace {

// The length to which the log's commits and index revisions are cut. The events carry them whole.
constexpr size_t kShortRevision = 12;

// One list shared by the lookups of references, scope and backlog folders, so that they all search
// the same words.
std::vector<std::string> TextsOf(const TaskRow& task) {
  return {task.Title, task.Description, task.Acceptance};
}

// Without the fallback, a result that has only skipped or unresolved entries would leave a gap
// after the colon in the log.
std::string NameList(const std::vector<std::string>& names) { return Or(Join(names, ", "), "(none)"); }

// The event's form of a repository: both access flags and the uncut revisions, which the log line
// shortens.
json::Value Describe(const taskscope::Repo& repo) {
  return json::Object{{"repo_id", repo.ID},
                      {"name", repo.Name},
                      {"role", repo.Role},
                      {"read", repo.Read},
                      {"write", repo.Write},
                      {"checkout_status", repo.Checkout.Status},
                      {"branch", repo.Checkout.Branch},
                      {"commit", repo.Checkout.Commit},
                      {"index_status", repo.Index.Status},
                      {"index_revision", repo.Index.Revision}};
}

// Without a commit the status stands alone, even if a branch is set. Otherwise status "ready",
// commit "0123abcd" and branch "main" give "ready 0123abcd@main"; an empty branch drops the
// "@main".
std::string CheckoutText(const taskscope::Checkout& checkout) {
  if (checkout.Commit.empty()) return checkout.Status;
  const std::string text = checkout.Status + " " + Cap(checkout.Commit, kShortRevision);
  return checkout.Branch.empty() ? text : text + "@" + checkout.Branch;
}

std::string IndexText(const taskscope::Index& index) {
  return index.Revision.empty() ? index.Status : index.Status + " " + Cap(index.Revision, kShortRevision);
}

}  // namespace

workspace::Result ResolveWorkspace(const CodingRun& run, std::string_view worktree) {
  workspace::Result found =
      workspace::Resolve(run.Ctx, &run.Worker.Pool, run.Worker.Log, run.Repo.ID, worktree);
  // An empty result goes back before the event and the log line, so this step adds neither.
  if (found.Empty()) return found;
  run.Emit("workspace_granted", {{"names", found.Names()},
                                 {"dirs", found.Dirs()},
                                 {"skipped", found.Skipped},
                                 {"truncated", found.Truncated},
                                 {"can_commit", run.Commits()}});
  run.Log.Print("\n[workspace] dependent: {}{}\n", NameList(found.Names()),
                found.Skipped.empty() ? "" : " | skipped: " + Join(found.Skipped, "; "));
  return found;
}

reporefs::Result ResolveRepoRefs(const CodingRun& run) {
  reporefs::Result found = reporefs::Resolve(run.Ctx, &run.Worker.Pool, run.Worker.Log, run.Repo.ID,
                                             run.Task.CreatedBy, TextsOf(run.Task));
  if (found.Empty()) return found;
  run.Emit("repo_refs_resolved", {{"repos", found.Names()},
                                  {"repo_ids", Transform(found.Refs, &reporefs::Ref::ID)},
                                  {"unresolved", found.Unresolved},
                                  {"truncated", found.Truncated}});
  run.Log.Print("\n[repo_refs] referenced: {}{}\n", NameList(found.Names()),
                found.Unresolved.empty() ? "" : " | unresolved: " + Join(found.Unresolved, ", "));
  return found;
}

// Takes the two earlier results rather than resolving them again, so the scope rests on what was
// already reported.
taskscope::Scope ResolveScope(const CodingRun& run, std::string_view worktree,
                              const workspace::Result& workspace, const reporefs::Result& refs) {
  taskscope::Scope scope = taskscope::Resolve(run.Ctx, &run.Worker.Pool, run.Worker.Log,
                                              {.TaskID = run.Task.ID,
                                               .TaskKey = run.Task.TaskKey,
                                               .RepoID = run.Repo.ID,
                                               .CreatedBy = run.Task.CreatedBy,
                                               .Texts = TextsOf(run.Task),
                                               .Worktree = std::string(worktree),
                                               .Capture = true,
                                               .Workspace = workspace,
                                               .Refs = refs});
  // A scope of one repository or none is returned unreported; from two on, there is one event for
  // the whole and one log line for each repository.
  if (scope.Repos.size() < 2) return scope;
  run.Emit("task_scope_resolved", {{"status", scope.Status},
                                   {"repos", Transform(scope.Repos, Describe)},
                                   {"readable", scope.ReadableIDs()},
                                   {"writable", scope.WritableIDs()}});
  for (const taskscope::Repo& repo : scope.Repos) {
    run.Log.Print("[task_scope] {} ({}, {}) checkout={} index={}\n", repo.Name, repo.Role,
                  repo.Write ? "read+write" : "read", CheckoutText(repo.Checkout), IndexText(repo.Index));
  }
  return scope;
}

std::string ResolveBacklogRefs(const CodingRun& run) {
  const backlogrefs::Resolved found =
      backlogrefs::Resolve(run.Ctx, &run.Worker.Pool, run.Worker.Log, TextsOf(run.Task));
  // The number of folders goes to the log only, with no event. Render is called for an empty
  // result too.
  if (!found.Empty()) run.Log.Print("\n[backlog_refs] resolved {} backlog folders\n", found.Folders.size());
  return backlogrefs::Render(found.Folders);
}

}  // namespace qv::runner::coding
