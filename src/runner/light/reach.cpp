/*
 * Gathers the folders and repositories that a task may use, and renders the same findings as
 * prompt blocks, so that what the agent is told matches what it is given.
 */
#include "runner/light/reach.h"

#include "base/path.h"
#include "context/reporefs/reporefs.h"
#include "context/workspace/workspace.h"
#include "runner/core/references.h"

namespace qv::runner::light {

Reach ResolveReach(const Task& task, const Workplace& place) {
  // An image watch gets no blocks and no extra folders.
  if (task.IsImageWatch()) return {};
  const References references{task.Ctx, task.Worker, task.Row, task.Log};
  const workspace::Result granted = references.Workspace(place.Dir, /*can_commit=*/task.IsAdmin());
  const reporefs::Result referenced = references.Repos(/*report_ids=*/false);
  const std::vector<reporefs::Ref>& refs = referenced.Refs;

  Reach reach{.RepoBlock = RepoBlock(task, place, /*has_workspace=*/!granted.Grants.empty()),
              .Workspace = workspace::Render(granted.Grants, /*may_commit=*/task.IsAdmin()),
              .ReferencedRepos = reporefs::Render(refs, task.Worker.Caps.KelmLanes, granted.RepoIDs()),
              .Backlog = references.Backlog(),
              .HasRepoRefs = !refs.empty(),
              .AddDirs = granted.Dirs(),
              .ReadDirs = referenced.Paths()};
  // When the task works in its result folder, the workplace already covers it; otherwise the agent
  // needs it added to write its documents there.
  if (!path::Equal(task.ResultDir, place.Dir)) reach.AddDirs.push_back(task.ResultDir);
  return reach;
}

}  // namespace qv::runner::light
