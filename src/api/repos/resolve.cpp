/*
 * Finds the repository that a folder belongs to, in two stages. The registered local folders are
 * tried first; if none holds the folder, the first path element below the worktree root is matched
 * against repository names and then task keys. No match is an empty result, not an error.
 */
#include "api/repos/resolve.h"

#include <vector>

#include "base/path.h"
#include "base/text.h"
#include "sessions/repo_folders.h"

namespace qv::api::repos {
namespace {

struct Root {
  std::string Folder;
  Holder Repo;
};

Result<std::vector<Root>> LocalRoots(const Context& ctx, db::Execer& db) {
  std::vector<Root> roots;
  for (sessions::RepoFolder& folder : TRY(sessions::RepoFolders(ctx, db))) {
    // Cleaned like the folder in FindHolder, so that a trailing slash in the settings makes no
    // difference.
    roots.push_back({.Folder = path::Clean(folder.Folder),
                     .Repo = {.RepoID = folder.ID, .Name = std::move(folder.Name)}});
  }
  return roots;
}

// The first element of `folder` below `root`, or nothing when it does not lie below it.
std::optional<std::string> FirstElementBelow(std::string_view root, std::string_view folder) {
  if (root.empty() || !path::IsWithin(root, folder)) return std::nullopt;
  auto relative = path::Rel(root, folder);
  // The root itself has no element below it. For the root /w, the folder /w/app/src gives "app".
  if (!relative || *relative == ".") return std::nullopt;
  const std::string slashed = path::ToSlash(*relative);
  return std::string(Cut(slashed, "/").Before);
}

Result<std::optional<Holder>> UnderWorktrees(const Context& ctx, db::Execer& db, std::string_view folder,
                                             std::string_view worktree_root) {
  const auto element = FirstElementBelow(worktree_root, folder);
  // Names with a leading dot, such as ".bare", are never taken for a repository or a task.
  if (!element || element->empty() || element->starts_with(".")) return std::nullopt;
  // A repository name wins over a task key. IS NOT FALSE lets a NULL count as active.
  auto repo = TRY(db.QueryOptional<Holder>(
      ctx, "SELECT id, name FROM repos WHERE name = $1 AND active IS NOT FALSE", *element));
  if (repo) return repo;
  // "HO-C-FIX-3.task" is looked up as "HO-C-FIX-3"; a name without the suffix is tried as it
  // stands.
  const std::string key(TrimSuffix(*element, ".task"));
  return db.QueryOptional<Holder>(ctx, R"(
      SELECT r.id, r.name FROM tasks t JOIN repos r ON r.id = t.repo_id
      WHERE t.task_key = $1 AND r.active IS NOT FALSE ORDER BY t.id DESC LIMIT 1)",
                                  key);
}

}  // namespace

Result<std::optional<Holder>> FindHolder(const Context& ctx, db::Execer& db, std::string_view folder,
                                         std::string_view worktree_root) {
  const std::string clean = path::Clean(folder);
  // The first match wins, so the nested folder is found before its parent only as long as
  // RepoFolders lists the longest first.
  for (const Root& root : TRY(LocalRoots(ctx, db))) {
    if (path::IsWithin(root.Folder, clean)) return root.Repo;
  }
  return UnderWorktrees(ctx, db, clean, path::Clean(worktree_root));
}

}  // namespace qv::api::repos
