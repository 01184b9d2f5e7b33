#include "runner/coding/scope.h"

#include <optional>

#include "base/collections.h"
#include "base/json.h"
#include "base/text.h"
#include "platform/db/db.h"

namespace qv::runner::coding {
namespace {

constexpr size_t kScopeShortRevision = 12;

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

std::string CheckoutText(const taskscope::Checkout& checkout) {
  if (checkout.Commit.empty()) return checkout.Status;
  const std::string text = checkout.Status + " " + Cap(checkout.Commit, kScopeShortRevision);
  return checkout.Branch.empty() ? text : text + "@" + checkout.Branch;
}

std::string IndexText(const taskscope::Index& index) {
  return index.Revision.empty() ? index.Status
                                : index.Status + " " + Cap(index.Revision, kScopeShortRevision);
}

// The new worktree's commit and branch, read with its start.
std::optional<taskscope::Checkout> KnownCheckout(const TaskCheckout& checkout) {
  const std::optional<gitops::HeadAndBase>& start = checkout.Start();
  if (!start || !start->Branch || start->Head.empty()) return std::nullopt;
  return taskscope::Checkout{.Status = std::string(taskscope::kCheckoutOK),
                             .Path = checkout.Path(),
                             .Branch = *start->Branch == "HEAD" ? "" : *start->Branch,
                             .Commit = start->Head};
}

}  // namespace

taskscope::Scope ResolveScope(const CodingRun& run, const TaskCheckout& checkout,
                              const workspace::Result& workspace, const reporefs::Result& refs,
                              const taskscope::Rows& read) {
  taskscope::Scope scope = taskscope::Resolve(run.Ctx, &run.Worker.Pool, run.Worker.Log,
                                              {.TaskID = run.Task.ID,
                                               .TaskKey = run.Task.TaskKey,
                                               .RepoID = run.Repo.ID,
                                               .CreatedBy = run.Task.CreatedBy,
                                               .Texts = run.Task.Texts(),
                                               .Worktree = checkout.Path(),
                                               .Capture = true,
                                               .WorktreeCheckout = KnownCheckout(checkout),
                                               .Workspace = workspace,
                                               .Refs = refs,
                                               .Read = read});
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

}  // namespace qv::runner::coding
