/*
 * Resolves what a task refers to beyond its own repository: the workspace granted to it, the
 * repositories its texts name and the backlog folders. Each finding is written to the task's log,
 * and the first two are also emitted as events. A result that is empty leaves neither trace.
 */
#include "runner/core/references.h"

#include "base/collections.h"
#include "base/json.h"
#include "base/text.h"
#include "context/backlogrefs/backlogrefs.h"
#include "platform/db/db.h"
#include "runner/core/status.h"

namespace qv::runner {
namespace {

std::string NameList(const std::vector<std::string>& names) { return Or(Join(names, ", "), "(none)"); }

}  // namespace

workspace::Result References::Workspace(std::string_view dir, bool can_commit) const {
  // A task without a repository is looked up under id 0.
  return Workspace(workspace::Read(Ctx, &Worker.Pool, Task.RepoID.value_or(0)), dir, can_commit);
}

// Takes rows that are already read, so a caller that holds them needs no second query; the
// overload above reads them and ends here.
workspace::Result References::Workspace(const workspace::Rows& read, std::string_view dir,
                                        bool can_commit) const {
  workspace::Result found = workspace::Resolve(read, Worker.Log, dir);
  if (found.Empty()) return found;
  EmitRun(Ctx, Worker, Task.ID, 0, "workspace_granted",
          {{"names", found.Names()},
           {"dirs", found.Dirs()},
           {"skipped", found.Skipped},
           {"truncated", found.Truncated},
           {"can_commit", can_commit}});
  // Names `a` and `b` with one skipped entry `c` print as `dependent: a, b | skipped: c`.
  Log.Print("\n[workspace] dependent: {}{}\n", NameList(found.Names()),
            found.Skipped.empty() ? "" : " | skipped: " + Join(found.Skipped, "; "));
  return found;
}

reporefs::Result References::Repos(bool report_ids) const {
  reporefs::Result found =
      reporefs::Resolve(Ctx, &Worker.Pool, Worker.Log, Task.RepoID.value_or(0), Task.CreatedBy, Task.Texts());
  if (found.Empty()) return found;
  json::Object event{
      {"repos", found.Names()}, {"unresolved", found.Unresolved}, {"truncated", found.Truncated}};
  // Without `report_ids` the event has no repo_ids field at all, rather than an empty one.
  if (report_ids) event.Set("repo_ids", Transform(found.Refs, &reporefs::Ref::ID));
  EmitRun(Ctx, Worker, Task.ID, 0, "repo_refs_resolved", event);
  Log.Print("\n[repo_refs] referenced: {}{}\n", NameList(found.Names()),
            found.Unresolved.empty() ? "" : " | unresolved: " + Join(found.Unresolved, ", "));
  return found;
}

std::string References::Backlog() const {
  const backlogrefs::Resolved found = backlogrefs::Resolve(Ctx, &Worker.Pool, Worker.Log, Task.Texts());
  // Only the count is logged. Render is called in either case, with an empty list when nothing was
  // found.
  if (!found.Empty()) Log.Print("\n[backlog_refs] resolved {} backlog folders\n", found.Folders.size());
  return backlogrefs::Render(found.Folders);
}

}  // namespace qv::runner
