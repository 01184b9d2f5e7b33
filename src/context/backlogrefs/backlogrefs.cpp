/*
 * Follows the references found in the texts to folders in the database and gathers what a prompt
 * needs to know of each. A mention passes through its candidate readings; a reading leads from
 * folder titles to a folder row, then to the repository it inherits, then to the nodes below it.
 * Failures stay with their mention: they are logged and listed, and the other mentions go on.
 * Titles are compared without regard to case.
 */
#include "context/backlogrefs/backlogrefs.h"

#include <set>
#include <string_view>
#include <utility>

#include "base/collections.h"
#include "base/text.h"
#include "context/backlogrefs/mentions.h"

namespace qv::backlogrefs {
namespace {

struct Folder {
  int64_t ID = 0;
  std::string Title;
};

// Stays empty, with no RepoID, for a folder that neither has nor inherits a repository.
struct Binding {
  std::optional<int64_t> RepoID;
  std::string RepoName;
  std::string DefaultBranch;
};

// A folder at the top is preferred to any other.
Result<Folder> FindAnywhere(const Context& ctx, db::Execer& db, std::string_view title) {
  // Only the stored title is trimmed here; the argument comes trimmed from SplitTrimmed. In the
  // ordering false comes before true, which puts rows without a parent first.
  return db.QueryOne<Folder>(ctx, R"(
      SELECT id, title FROM ideas WHERE kind = 'folder' AND LOWER(TRIM(title)) = LOWER($1)
      ORDER BY parent_id IS NOT NULL, id LIMIT 1)",
                             title);
}

// A child is preferred to any deeper folder. UNION ends the walk even if the tree has a cycle.
Result<Folder> FindBelow(const Context& ctx, db::Execer& db, int64_t parent_id, std::string_view title) {
  return db.QueryOne<Folder>(ctx, R"(
      WITH RECURSIVE below AS (
        SELECT id, parent_id, title FROM ideas WHERE parent_id = $1 AND kind = 'folder'
        UNION
        SELECT i.id, i.parent_id, i.title FROM ideas i JOIN below b ON i.parent_id = b.id
        WHERE i.kind = 'folder'
      )
      SELECT id, title FROM below WHERE LOWER(TRIM(title)) = LOWER($2)
      ORDER BY parent_id <> $1, id LIMIT 1)",
                             parent_id, title);
}

Result<Folder> FindFolder(const Context& ctx, db::Execer& db, std::string_view path) {
  std::vector<std::string> titles = SplitTrimmed(ReplaceAll(path, "\\", "/"), "/");
  // The root of the tree has no row.
  if (!titles.empty() && EqualFold(titles.front(), "root")) titles.erase(titles.begin());
  if (titles.empty()) return Error("the path names no folder");

  Folder folder = TRY(FindAnywhere(ctx, db, titles.front()));
  // A title may skip levels: with Sprint 3 > Ideas > Auth, "Sprint 3/Auth" finds Auth. Each step
  // settles on one folder and does not return to try a namesake.
  for (const std::string& title : std::span(titles).subspan(1)) {
    folder = TRY(FindBelow(ctx, db, folder.ID, title));
  }
  return folder;
}

Result<Binding> NearestBinding(const Context& ctx, db::Execer& db, int64_t folder_id) {
  // Depth 0 is the folder itself, so its own repository beats an inherited one. UNION ALL would
  // follow a cycle without end; the bound stops it at depth 32.
  return db.QueryOne<Binding>(ctx, R"(
      WITH RECURSIVE chain AS (
        SELECT parent_id, repo_id, 0 AS depth FROM ideas WHERE id = $1
        UNION ALL
        SELECT i.parent_id, i.repo_id, c.depth + 1 FROM ideas i JOIN chain c ON i.id = c.parent_id
        WHERE c.depth < 32
      )
      SELECT r.id, r.name, COALESCE(r.default_branch, 'main')
      FROM chain c JOIN repos r ON r.id = c.repo_id ORDER BY c.depth LIMIT 1)",
                              folder_id);
}

Result<std::vector<Item>> LoadItems(const Context& ctx, db::Execer& db, int64_t folder_id) {
  // Children have depth 0 and the walk ends at depth 16, which covers 17 levels and also stops a
  // cycle.
  return db.Query<Item>(ctx, R"(
      WITH RECURSIVE below AS (
        SELECT id, 0 AS depth FROM ideas WHERE parent_id = $1
        UNION ALL
        SELECT i.id, b.depth + 1 FROM ideas i JOIN below b ON i.parent_id = b.id WHERE b.depth < 16
      )
      SELECT id, parent_id, repo_id, kind, title, content, tasked, task_id, sort_order
      FROM below JOIN ideas USING (id) ORDER BY below.depth, sort_order, id)",
                        folder_id);
}

Result<FolderRef> ResolvePath(const Context& ctx, db::Execer& db, const std::string& path) {
  Folder folder = TRY(FindFolder(ctx, db, path));
  // A failed lookup, whether for want of a row or for another reason, leaves the folder without a
  // repository but still resolved.
  Binding binding = NearestBinding(ctx, db, folder.ID).value_or(Binding());
  std::vector<Item> items = TRY(LoadItems(ctx, db, folder.ID));
  return FolderRef{.Path = path,
                   .FolderID = folder.ID,
                   .FolderTitle = std::move(folder.Title),
                   .RepoID = binding.RepoID,
                   .RepoName = std::move(binding.RepoName),
                   .DefaultBranch = std::move(binding.DefaultBranch),
                   .Items = std::move(items)};
}

// The first reading that names a folder, else the failure of the last.
Result<FolderRef> ResolveMention(const Context& ctx, db::Execer& db, const Mention& mention) {
  Result<FolderRef> folder;
  for (const std::string& path : mention.Candidates) {
    folder = ResolvePath(ctx, db, path);
    if (folder) break;
  }
  return folder;
}

}  // namespace

Resolved Resolve(const Context& ctx, db::Execer* db, const logging::Logger& log,
                 std::span<const std::string> texts) {
  if (db == nullptr) return {};
  Resolved resolved;
  std::set<int64_t> seen_folders;
  StringSet seen_paths;
  for (const Mention& mention : ScanMentions(texts)) {
    Result<FolderRef> folder = ResolveMention(ctx, *db, mention);
    if (!folder) {
      log.Debug("backlog refs: unresolved path", {{"path", mention.Display()}, {"err", folder.error()}});
      // Mentions that differ in their longest reading can share the shortest: "first of all" and
      // "FIRST" both come down to "first" here, and only the earlier is listed.
      if (seen_paths.insert(ToLower(mention.Display())).second) {
        resolved.Unresolved.push_back(mention.Display());
      }
    } else if (seen_folders.insert(folder->FolderID).second) {
      // Two paths to one folder give one entry, under the path that came first.
      resolved.Folders.push_back(std::move(*folder));
    }
  }
  return resolved;
}

}  // namespace qv::backlogrefs
