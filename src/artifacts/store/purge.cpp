/*
 * Deletes blobs in two passes that share one rule: a file goes only through DeleteUnsharedBlob,
 * which asks under the blob's lock whether a live row still names it. The first pass works from
 * the table, taking deleted rows not yet marked and marking those it has dealt with. The second
 * works from the disk, comparing file names with the live rows, and follows the first when the
 * store is a file store. A blob that can't be removed is logged and passed over, so the rest still
 * get their turn.
 */
#include "artifacts/store/purge.h"

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "artifacts/store/registry.h"
#include "base/path.h"
#include "os/fs.h"

namespace qv::artifacts::store {
namespace {

constexpr int64_t kWorkRows = 500;
constexpr size_t kLiveChunk = 500;

// The blob names of the files below <root>/sha256, in walk order. Links, temporaries and strays are none.
std::vector<std::string> BlobFiles(std::string_view root) {
  std::vector<std::string> names;
  const std::string folder = path::Join(root, "sha256");
  if (!os::IsDir(folder)) return names;
  os::Walk(
      folder,
      [&](const os::WalkEntry& entry) -> Result<os::WalkStep> {
        if (!entry.IsRegular()) return os::WalkStep::kContinue;
        // The hash is split on disk, so the folder's name and the file's are joined again before
        // the test: ab/cdef becomes abcdef.
        std::string name = path::kSlash.Base(path::kSlash.Dir(entry.Relative)) + entry.Name;
        if (entry.Relative.find('/') != std::string::npos && IsBlobName(name))
          names.push_back(std::move(name));
        return os::WalkStep::kContinue;
      },
      os::Unreadable::kSkip)
      .Ignore();
  return names;
}

}  // namespace

Status DeleteUnsharedBlob(const Context& ctx, db::Pool& pool, BlobStore& store, std::string_view hash) {
  db::Tx tx = TRY(pool.Begin(ctx));
  TRY(LockBlob(ctx, tx, hash));
  // Asked once the lock is held: a save of the same bytes has either committed its row by now,
  // which spares the blob, or waits and puts the file again afterwards.
  const bool live = TRY(tx.QueryOne<bool>(
      ctx, "SELECT EXISTS (SELECT 1 FROM artifacts WHERE sha256 = $1 AND deleted_at IS NULL)", hash));
  if (!live) TRY(store.Delete(hash));
  return tx.Commit(ctx);
}

int64_t PurgeArtifacts(const Context& ctx, db::Pool& pool, BlobStore& store, const logging::Logger& log) {
  Result<db::Rows> rows = pool.QueryRows(ctx,
                                         R"(SELECT id, sha256 FROM artifacts
                                            WHERE deleted_at IS NOT NULL AND purged_at IS NULL
                                            ORDER BY id LIMIT $1)",
                                         kWorkRows);
  if (!rows) return 0;
  const Result<std::vector<std::tuple<int64_t, std::string>>> work =
      db::ReadAll<std::tuple<int64_t, std::string>>(rows);
  if (!work) {
    log.Warn("artifact purge: reading deleted artifacts failed", {{"err", work.error()}});
    return 0;
  }
  int64_t purged = 0;
  for (const auto& [id, hash] : *work) {
    if (const Status deleted = DeleteUnsharedBlob(ctx, pool, store, hash); !deleted) {
      log.Warn("artifact purge: blob not removed", {{"artifact", id}, {"err", deleted.error()}});
      // The row keeps its null purged_at, so a later call takes it up again.
      continue;
    }
    // Counts rows, not files: a row whose blob a live row shares is marked too, though the file
    // stays.
    if (pool.Exec(ctx, "UPDATE artifacts SET purged_at = NOW() WHERE id = $1", id)) ++purged;
  }
  if (const auto* files = dynamic_cast<const FSBlobStore*>(&store))
    SweepOrphanBlobs(ctx, pool, files->Root(), log);
  return purged;
}

void SweepOrphanBlobs(const Context& ctx, db::Pool& pool, std::string_view root, const logging::Logger& log) {
  if (root.empty()) return;
  const std::vector<std::string> candidates = BlobFiles(root);
  FSBlobStore store{std::string(root)};
  // 1200 names are read as 500, 500 and 200. Cancellation is looked for between chunks, not within
  // one.
  for (size_t start = 0; start < candidates.size() && !ctx.Done(); start += kLiveChunk) {
    const std::vector<std::string> chunk(
        candidates.begin() + static_cast<ptrdiff_t>(start),
        candidates.begin() + static_cast<ptrdiff_t>(std::min(candidates.size(), start + kLiveChunk)));
    const Result<std::vector<std::string>> live = pool.Query<std::string>(
        ctx, "SELECT DISTINCT sha256 FROM artifacts WHERE sha256 = ANY($1) AND deleted_at IS NULL", chunk);
    if (!live) {
      log.Warn("artifact purge: reading live blob hashes failed", {{"err", live.error()}});
      return;
    }
    for (const std::string& hash : chunk) {
      // This list only spares blobs in plain use the lock and a query each; a row saved since it
      // was read is still seen by DeleteUnsharedBlob.
      if (std::ranges::find(*live, hash) != live->end()) continue;
      if (const Status deleted = DeleteUnsharedBlob(ctx, pool, store, hash); !deleted) {
        log.Warn("artifact purge: orphan blob not removed", {{"err", deleted.error()}});
      }
    }
  }
}

}  // namespace qv::artifacts::store
