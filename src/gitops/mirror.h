#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "gitops/local_settings.h"
#include "gitops/ops.h"

// The steps of a mirror's upkeep, for this package's own use. The caller holds the repository's lock.
namespace qv::gitops {

// A mirror that PrepareMirror made ready.
struct PreparedMirror {
  std::string Path;
  // The settings of its remote and of the agent's identity (kIdentityKeys) in its own configuration, as the
  // preparation found and wrote them; what writes the identity there takes note of it here too.
  LocalSettings Found;
};

// Clones the mirror if it is missing, points its remote at the clone URL without credentials, and detaches
// the reference checkout from any branch that the fetch would move.
Result<PreparedMirror> PrepareMirror(const Context& ctx, const Ops& ops, const HostedRepo& repo);

// Fetches every branch of the remote but the task branches. A failure is logged, and the mirror serves as
// it is.
void FetchMirror(const Context& ctx, const Ops& ops, std::string_view repo_name, std::string_view mirror);

}  // namespace qv::gitops
