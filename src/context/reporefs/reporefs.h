#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "platform/db/db.h"
#include "platform/logging/logger.h"

// The other repositories that a task's text names as "@name", and where a repository lies on this host.
namespace qv::reporefs {

struct Ref {
  int64_t ID = 0;
  std::string Name;  // As registered, not as mentioned.
  std::string Provider;
  std::string DefaultBranch;
  std::string Path;  // Empty when it is not on this host.

  static void Fields(auto& self, auto&& field) {
    field("repo_id", self.ID);
    field("name", self.Name);
    field("provider", self.Provider);
    field("default_branch", self.DefaultBranch);
    field("path", self.Path, json::kOmitEmpty);
  }
};

struct Result {
  std::vector<Ref> Refs;                // At most 4, in the order of mention.
  std::vector<std::string> Unresolved;  // Mentions that name no active repository.
  int64_t Truncated = 0;                // The references beyond those 4.

  bool Empty() const { return Refs.empty() && Unresolved.empty(); }
  std::vector<std::string> Names() const;
  // The checkouts on this host.
  std::vector<std::string> Paths() const;
};

// The first 32 mentioned names that differ by more than case, as written.
std::vector<std::string> Mentions(std::span<const std::string> texts);

// Leaves out the task's own repository and, for a task that an A2A peer created, those outside the peer's
// grant. Never fails: a database problem is logged and gives less, and a null `db` nothing.
Result Resolve(const Context& ctx, db::Execer* db, const logging::Logger& log, int64_t own_repo_id,
               std::string_view created_by, std::span<const std::string> texts);

// Where a repository's checkout belongs, whether or not it is there: the root folder of a local one, which
// its `gitea_url` holds, else its reference checkout among the worktrees. Empty when that cannot be told.
std::string RepoFolder(std::string_view provider, std::string_view gitea_url, std::string_view name);

// RepoFolder if that is an existing folder, else "".
std::string RepoPath(std::string_view provider, std::string_view gitea_url, std::string_view name);

// The prompt block; "" without references. `writable` holds the ids that the dependent workspace grants.
std::string Render(std::span<const Ref> refs, bool knowledge_lanes, const std::set<int64_t>& writable = {});

}  // namespace qv::reporefs
