#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "gitops/ops.h"
#include "gitops/run_boundary/run_boundary.h"

namespace qv::gitops {

// A git folder that holds refs and reflogs of the repository, and how git names them from the checkout that
// asked: the main worktree's own as "main-worktree/…", another linked worktree's as "worktrees/<id>/…", the
// checkout's own and the shared ones as they stand. The folder that the repository's worktrees share is
// `Shared`: all but its worktree's own refs there are everyone's.
struct RefSpace {
  std::string Dir;
  std::string Prefix;
  bool Shared = false;
};

// The folders of every worktree of the repository of `checkout`, its shared one first; none when git does not
// say where they are.
std::vector<RefSpace> RefSpaces(const Context& ctx, const Ops& ops, std::string_view checkout);

// The loose objects of `now` that `before` did not hold.
std::set<std::string, std::less<>> WrittenSince(const ObjectStore& before, const ObjectStore& now);

// What `tips` reach, themselves among it, that `start` does not.
Result<std::set<std::string, std::less<>>> ReachedSince(const Context& ctx, const Ops& ops,
                                                        std::string_view checkout,
                                                        const std::set<std::string, std::less<>>& tips,
                                                        std::string_view start);

// What a run has written into an object store, as far as it can be told.
struct RunObjects {
  const ObjectStore& Before;
  const ObjectStore& Now;  // After the run's commits were withdrawn.
  // The commits that the run made, and the one that it began at.
  const std::set<std::string, std::less<>>& Commits;
  std::string_view Start;
};

// Removes from the object store the objects that were written since `Before` and that no ref, reflog, HEAD
// or index of any of the repository's worktrees reaches. In a store that worktrees share, where other tasks
// may be writing objects that they have yet to reach, only those that the run's commits reach go. A pack that
// was made since is written again without them; one that has gone since means that git packed the store
// anew, and then nothing is removed, for what was written can no longer be told from what was there. Answers
// why something written may be left, or "".
std::string RemoveWrittenObjects(const Context& ctx, const Ops& ops, std::string_view checkout,
                                 const RunObjects& run);

}  // namespace qv::gitops
