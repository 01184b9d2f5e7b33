#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "gitops/git.h"
#include "gitops/leftovers.h"

// A checkout may hold repositories of its own: the submodules of its index and folders with a git folder of
// their own among its untracked files. Git looks into each with a git of its own, which takes that
// repository's configuration, attributes and hooks, so the worker's git never does.
namespace qv::gitops {

struct Ops;

// The embedded repositories of `checkout`, relative to it: each submodule of the index by its path, and each
// untracked repository by its folder, with a "/" at the end.
Result<std::vector<std::string>> EmbeddedRepositories(const Context& ctx, const Ops& git,
                                                      std::string_view checkout);

// Moves out of `checkout`, into `into`, each embedded repository that `before` does not name and that has a
// git folder of its own, as the leftovers of a run are moved: a repository that the run left there, which
// the next task's git and the operator's would otherwise look into. A submodule's folder is left empty in its
// place, as git leaves one that is not checked out. Gives each as a leftover that was new. `into` lies in a
// task's result folder, which the run may write as it may write `into`: each goes where PlaceToKeep finds
// room, and where either folder is a link or a file, none moves. One that cannot be moved there, as to
// another volume, leaves no folder made for it.
std::vector<Leftover> MoveEmbeddedOut(const Context& ctx, const Ops& git, std::string_view checkout,
                                      const std::vector<std::string>& before, std::string_view into);

// `add` followed by "-A" and `options`, and the paths that leave out each of `embedded`, which git would
// otherwise look into or take in as a submodule.
Args StageAllBut(const Args& options, const std::vector<std::string>& embedded);

}  // namespace qv::gitops
