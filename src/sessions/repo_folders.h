#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "platform/db/db.h"

namespace qv::sessions {

// An active repository that is kept in a folder of this host.
struct RepoFolder {
  std::string Folder;  // Absolute, without a trailing separator.
  int64_t ID = 0;
  std::string Name;
};

// The active repositories whose gitea_url is an absolute folder (Local repositories keep their folder
// there), the longest folder first so that a nested repository wins over the one around it.
Result<std::vector<RepoFolder>> RepoFolders(const Context& ctx, db::Execer& db);

}  // namespace qv::sessions
