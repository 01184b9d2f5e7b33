/*
 * Goes through the direct subfolders of a root, finds the task whose key is the folder's name, and
 * saves the folder's files as its artifacts. The first failure ends the import, and the result
 * then holds both the error and the number of folders finished before it.
 */
#include "artifacts/folders/import.h"

#include <optional>
#include <tuple>

#include "artifacts/folders/result_folder.h"
#include "artifacts/store/blob_store.h"
#include "artifacts/store/registry.h"
#include "base/path.h"
#include "os/fs.h"

namespace qv::artifacts::folders {

Imported ImportResultFolders(const Context& ctx, db::Pool& pool, std::string_view root) {
  Imported imported;
  Result<std::vector<os::DirEntry>> entries = os::ReadDir(root);
  if (!entries) return {.Outcome = entries.error()};
  store::FSBlobStore blobs = store::FSBlobStore::Current();
  store::ArtifactRegistry registry(pool, blobs);
  for (const os::DirEntry& entry : *entries) {
    if (!entry.IsDir() || entry.Name.starts_with('.')) continue;
    const auto task = pool.QueryOptional<std::tuple<int64_t, std::optional<int64_t>>>(
        ctx, "SELECT id, repo_id FROM tasks WHERE task_key = $1 ORDER BY id DESC LIMIT 1", entry.Name);
    if (!task) {
      imported.Outcome = Errorf("look up task {}: {}", entry.Name, task.error());
      return imported;
    }
    // The outer result tells of the query and the inner optional of the row, so a name that is no
    // task's key is passed over without an error.
    if (!*task) continue;
    const auto& [task_id, repo_id] = **task;
    std::vector<ArtifactFile> files = ResultFolderFiles(path::Join(root, entry.Name));
    for (ArtifactFile& file : files) {
      const Result<store::ArtifactSaved> saved =
          registry.Save(ctx, ToWrite(std::move(file), task_id, repo_id));
      if (!saved) {
        // Files saved before the failure stay filed, though their folder is not counted.
        imported.Outcome = saved.error();
        return imported;
      }
    }
    // The loop moves the files' contents out but leaves the vector's length, so this still tells
    // whether the folder had any.
    if (!files.empty()) ++imported.Folders;
  }
  return imported;
}

}  // namespace qv::artifacts::folders
