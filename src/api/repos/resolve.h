#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "platform/db/db.h"

// Which registered repository a folder on this host belongs to.
namespace qv::api::repos {

struct Holder {
  int64_t RepoID = 0;
  std::string Name;

  static void Fields(auto& self, auto&& field) {
    field("repo_id", self.RepoID);
    field("name", self.Name);
  }
};

// The active repository whose folder holds `folder`, an absolute path: the Local folders, longest first,
// then the reference checkouts and the task working trees under `worktree_root`.
Result<std::optional<Holder>> FindHolder(const Context& ctx, db::Execer& db, std::string_view folder,
                                         std::string_view worktree_root);

}  // namespace qv::api::repos
