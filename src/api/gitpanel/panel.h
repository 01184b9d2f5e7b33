#pragma once

#include <string>

#include "api/deps.h"
#include "api/repo_lookup.h"
#include "base/context.h"
#include "gitops/ops.h"

namespace qv::api::gitpanel {

// Git operations from the current settings, without the providers' tokens and without a lock.
gitops::Ops GitPanelOps(const Deps& deps);

// What one request works on.
struct Panel {
  const Context& Ctx;  // Ends with the request or at the route's time limit.
  db::Pool& Pool;
  const gitops::Ops& Git;
  const api::Repo& Repo;
  const std::string& Path;  // Of the checkout.
};

Reply ShowStatus(const Panel& panel, const Request& request);
Reply ShowDiff(const Panel& panel, const Request& request);
Reply Commit(const Panel& panel, const Request& request);
Reply Push(const Panel& panel, const Request& request);
Reply Sync(const Panel& panel, const Request& request);
Reply Discard(const Panel& panel, const Request& request);
Reply StashPush(const Panel& panel, const Request& request);
Reply StashPop(const Panel& panel, const Request& request);

}  // namespace qv::api::gitpanel
