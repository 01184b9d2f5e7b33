#include "runner/light/reach.h"

#include <span>

#include "base/path.h"
#include "base/text.h"
#include "context/backlogrefs/backlogrefs.h"
#include "context/reporefs/reporefs.h"
#include "context/workspace/workspace.h"

namespace qv::runner::light {
namespace {

using Texts = std::span<const std::string>;

std::string NamesOrNone(const std::vector<std::string>& names) { return Or(Join(names, ", "), "(none)"); }

workspace::Result GrantWorkspace(const Task& task, const Workplace& place) {
  if (!task.Row.RepoID) return {};
  workspace::Result granted =
      workspace::Resolve(task.Ctx, &task.Services.Pool, task.Services.Log, *task.Row.RepoID, place.Dir);
  if (granted.Empty()) return granted;
  task.Emit("workspace_granted", {{"names", granted.Names()},
                                  {"dirs", granted.Dirs()},
                                  {"skipped", granted.Skipped},
                                  {"truncated", granted.Truncated},
                                  {"can_commit", task.IsAdmin()}});
  task.Log.Print("\n[workspace] dependent: {}{}\n", NamesOrNone(granted.Names()),
                 granted.Skipped.empty() ? "" : " | skipped: " + Join(granted.Skipped, "; "));
  return granted;
}

std::vector<reporefs::Ref> ReferencedRepos(const Task& task, Texts texts) {
  const reporefs::Result found = reporefs::Resolve(task.Ctx, &task.Services.Pool, task.Services.Log,
                                                   task.Row.RepoID.value_or(0), task.Row.CreatedBy, texts);
  if (found.Empty()) return {};
  task.Emit("repo_refs_resolved",
            {{"repos", found.Names()}, {"unresolved", found.Unresolved}, {"truncated", found.Truncated}});
  task.Log.Print("\n[repo_refs] referenced: {}{}\n", NamesOrNone(found.Names()),
                 found.Unresolved.empty() ? "" : " | unresolved: " + Join(found.Unresolved, ", "));
  return found.Refs;
}

std::string BacklogBlock(const Task& task, Texts texts) {
  const backlogrefs::Resolved found =
      backlogrefs::Resolve(task.Ctx, &task.Services.Pool, task.Services.Log, texts);
  if (!found.Empty()) task.Log.Print("\n[backlog_refs] resolved {} backlog folders\n", found.Folders.size());
  return backlogrefs::Render(found.Folders);
}

}  // namespace

Reach ResolveReach(const Task& task, const Workplace& place) {
  if (task.IsImageWatch()) return {};
  const std::string texts[] = {task.Row.Title, task.Row.Description, task.Row.Acceptance};
  const workspace::Result granted = GrantWorkspace(task, place);
  const std::vector<reporefs::Ref> refs = ReferencedRepos(task, texts);

  Reach reach{.RepoBlock = RepoBlock(task, place, /*has_workspace=*/!granted.Grants.empty()),
              .Workspace = workspace::Render(granted.Grants, /*may_commit=*/task.IsAdmin()),
              .ReferencedRepos = reporefs::Render(refs, task.Services.Caps.KelmLanes, granted.RepoIDs()),
              .Backlog = BacklogBlock(task, texts),
              .HasRepoRefs = !refs.empty(),
              .AddDirs = granted.Dirs()};
  if (!path::Equal(task.ResultDir, place.Dir)) reach.AddDirs.push_back(task.ResultDir);
  return reach;
}

}  // namespace qv::runner::light
