/*
 * Files an artifact as a blob in the store and a row that names it by hash. Save masks the
 * content, checks the request, then takes the blob's lock in a transaction and writes the blob
 * before the row. The blob that a replaced row used to name is removed only after the commit, in a
 * transaction of its own. DeleteUnsharedBlob takes the same lock through LockBlob, which is what
 * keeps a save and a removal of equal bytes apart.
 */
#include "artifacts/store/registry.h"

#include <array>
#include <tuple>

#include "artifacts/store/content.h"
#include "artifacts/store/purge.h"
#include "base/collections.h"
#include "base/text.h"
#include "vault/redactor.h"
#include "vault/secret_scan.h"

namespace qv::artifacts::store {
namespace {

constexpr auto kKinds =
    std::to_array({kKindPlan, kKindPatch, kKindFinalMessage, kKindLog, kKindData, kKindFile});
constexpr auto kAuthors = std::to_array({kAuthorAgent, kAuthorOperator, kAuthorHarness});

// What Check derives from a request: the cleaned path, the author and content type with their
// defaults filled in, and the hash.
struct Checked {
  std::string Path;
  std::string Author;
  std::string ContentType;
  std::string Hash;
};

// `data` must be the masked bytes, since the hash and the sniffed type have to describe what is
// stored, not what was sent.
Result<Checked> Check(const ArtifactWrite& write, std::string_view data) {
  Checked checked{.Path = CleanLogicalPath(write.LogicalPath)};
  if (checked.Path.empty()) return Errorf("artifact: bad logical path {}", Quoted(write.LogicalPath));
  if (!IsKind(write.Kind)) return Errorf("artifact: unknown kind {}", Quoted(write.Kind));
  checked.Author = write.Author.empty() ? std::string(kAuthorAgent) : write.Author;
  if (!Contains(kAuthors, checked.Author))
    return Errorf("artifact: unknown author {}", Quoted(checked.Author));
  checked.ContentType = write.ContentType.empty() ? SniffContentType(checked.Path, data) : write.ContentType;
  checked.Hash = SumHex(data);
  return checked;
}

// No run is recorded as NULL rather than as 0.
std::optional<int64_t> RunValue(int64_t run_id) {
  if (run_id > 0) return run_id;
  return std::nullopt;
}

}  // namespace

bool IsKind(std::string_view kind) { return Contains(kKinds, kind); }

Status LockBlob(const Context& ctx, db::Tx& tx, std::string_view hash) {
  // PostgreSQL frees this lock when the transaction ends, so there is no unlock. hashtext gives 32
  // bits, so two blobs can share a key; they then merely wait for each other.
  TRY(tx.Exec(ctx, "SELECT pg_advisory_xact_lock(hashtext('quorvantelisk:artifact-blob:' || $1))", hash));
  return {};
}

Result<ArtifactSaved> ArtifactRegistry::Save(const Context& ctx, const ArtifactWrite& write) {
  // The store is a folder on disk, so the vault's values never reach it. Bytes that are not text would be
  // broken by a replacement and are kept as they are; the title is answered as it is stored.
  const std::string data = IsBinary(write.Data) ? write.Data : vault::Redact(write.Data).Text;
  const std::string title = vault::RedactSecrets(write.Title).Text;
  // Comes before the transaction, so a refused request touches neither the table nor the store.
  const Checked checked = TRY(Check(write, data));
  const auto size = static_cast<int64_t>(data.size());
  const std::optional<int64_t> run = RunValue(write.RunID);

  db::Tx tx = TRY(pool_.Begin(ctx));
  TRY(LockBlob(ctx, tx, checked.Hash));
  // Under the lock, or a removal could take the file before the row that names it is committed. A
  // failure here leaves no row; a later one leaves at most a file without a row, which the sweep
  // collects.
  TRY(store_.Put(checked.Hash, data));
  const auto existing = TRY((tx.QueryOptional<std::tuple<int64_t, std::string>>(
      ctx, "SELECT id, sha256 FROM artifacts WHERE task_id = $1 AND logical_path = $2 FOR UPDATE",
      write.TaskID, checked.Path)));
  int64_t id = 0;
  if (!existing) {
    // FOR UPDATE has nothing to lock while the row is missing, so two first saves of one path can
    // both get here. The later one then updates the row instead of failing.
    id = TRY(tx.QueryOne<int64_t>(
        ctx,
        R"(INSERT INTO artifacts (task_id, repo_id, logical_path, kind, title, "primary", sha256, size,
                                  content_type, run_id, vendor, model, author)
           VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13)
           ON CONFLICT (task_id, logical_path) DO UPDATE SET
             sha256 = EXCLUDED.sha256, size = EXCLUDED.size, content_type = EXCLUDED.content_type,
             run_id = EXCLUDED.run_id, vendor = EXCLUDED.vendor, model = EXCLUDED.model,
             author = EXCLUDED.author, kind = EXCLUDED.kind, title = EXCLUDED.title,
             "primary" = EXCLUDED."primary", updated_at = NOW()
           RETURNING id)",
        write.TaskID, write.RepoID, checked.Path, write.Kind, title, write.Primary, checked.Hash, size,
        checked.ContentType, run, write.Vendor, write.Model, checked.Author));
  } else {
    const auto& [row_id, old_hash] = *existing;
    id = row_id;
    // Only the hash is compared: a new title, kind or author sent with the same bytes is dropped.
    if (old_hash == checked.Hash) {
      TRY(tx.Commit(ctx));
      return ArtifactSaved{.ArtifactID = id, .Created = false, .Hash = checked.Hash};
    }
    TRY(tx.Exec(ctx,
                R"(UPDATE artifacts SET sha256 = $2, size = $3, content_type = $4, run_id = $5, vendor = $6,
                     model = $7, author = $8, kind = $9, title = $10, "primary" = $11, updated_at = NOW()
                   WHERE id = $1)",
                id, checked.Hash, size, checked.ContentType, run, write.Vendor, write.Model, checked.Author,
                write.Kind, title, write.Primary));
  }
  // Must come before the removal below, which reads through another transaction and would still
  // see the row naming the old blob. It also frees the new blob's lock before the old one's is
  // taken.
  TRY(tx.Commit(ctx));
  if (existing) {
    // What fails here is left to the purge's sweep.
    DeleteUnsharedBlob(ctx, pool_, store_, std::get<1>(*existing)).Ignore();
  }
  return ArtifactSaved{.ArtifactID = id, .Created = true, .Hash = checked.Hash};
}

}  // namespace qv::artifacts::store
