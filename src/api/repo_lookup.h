#pragma once

#include <cstdint>
#include <string>

#include "api/deps.h"
#include "base/context.h"

// The repository that a route under /internal/repos/{repo_id} is about.
namespace qv::api {

struct Repo {
  int64_t ID = 0;
  std::string Name;
  std::string Provider;
  std::string GiteaURL;  // Of a local repository: its root folder.
  std::string CloneURL;
  std::string DefaultBranch;
  std::string Token;  // As stored, so possibly a reference into the vault.

  // Empty when there is none on this host.
  std::string CheckoutPath() const;
};

// Fails with db::kErrNoRows for an unknown id.
Result<Repo> ReadRepo(const Context& ctx, db::Execer& db, int64_t id);

// These fail with the usual refusals.
Result<Repo> RequireRepo(const Context& ctx, db::Execer& db, int64_t id);
Result<Repo> RequireRepo(const Context& ctx, const Deps& deps, const Request& request);
Result<std::string> RequireCheckout(const Repo& repo);

}  // namespace qv::api
