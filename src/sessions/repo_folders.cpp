/*
 * Reads the active repositories from the database and keeps those whose URL is really a local
 * folder, ordered for matching by the deepest folder.
 */
#include "sessions/repo_folders.h"

#include <optional>
#include <tuple>

#include "base/path.h"
#include "base/stable_sort.h"
#include "base/text.h"
#include "os/system.h"

namespace qv::sessions {

Result<std::vector<RepoFolder>> RepoFolders(const Context& ctx, db::Execer& db) {
  using Repo = std::tuple<int64_t, std::string, std::optional<std::string>>;
  const std::vector<Repo> repos = TRY(db.Query<Repo>(
      ctx, "SELECT id::bigint, name, gitea_url FROM repos WHERE active IS NOT FALSE ORDER BY id"));
  std::vector<RepoFolder> folders;
  for (const auto& [id, name, url] : repos) {
    // A trailing "\" goes too on Windows, where it separates as "/" does.
    std::string folder(TrimRight(url.value_or(""), os::kWindows ? "/\\" : "/"));
    // Drops web addresses, null URLs and a bare "/", which trimming has emptied.
    if (folder.empty() || !path::IsAbs(folder)) continue;
    folders.push_back({.Folder = std::move(folder), .ID = id, .Name = name});
  }
  // The sort is stable, so folders of equal length stay in id order.
  StableSort(folders,
             [](const RepoFolder& a, const RepoFolder& b) { return a.Folder.size() > b.Folder.size(); });
  return folders;
}

}  // namespace qv::sessions
