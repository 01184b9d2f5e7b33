/*
 * Writes memories into repo_memories. A note is validated, given a fresh provenance and redacted
 * before the shared insert embeds it, so the embedding service receives only the redacted text.
 * The insert also serves callers that bring their own vectors, and redactions are reported as an
 * event only after a row is stored.
 */
#include <optional>
#include <utility>

#include "base/text.h"
#include "knowledge/memkind/memkind.h"
#include "knowledge/memory/kb.h"
#include "platform/events/events.h"

namespace qv::memory {

// An empty vector, as a failed embedding leaves it, becomes SQL NULL: the row is stored without a
// vector instead of being refused.
std::optional<db::Vector> VecLiteral(const embed::Vector& vector) {
  if (vector.empty()) return std::nullopt;
  return db::Vector{vector};
}

Result<int64_t> RepoKB::StoreMemoryWith(const Context& ctx, const MemoryWrite& write) const {
  if (IsBlank(write.Content)) return Invalidf("content is required");
  const std::optional<std::string> kind = memkind::NoteKind(write.Kind);
  if (!kind) return Invalidf("invalid memory kind");

  // Whatever the writer claims, a new memory starts unverified and unchecked.
  memory::Provenance provenance = write.Provenance;
  provenance.Admission = "established";
  provenance.Verification = "unverified";
  provenance.RevisionCheck = "not_checked";
  provenance.LastVerified.reset();
  json::Object metadata = write.Metadata;
  // Added before RedactMetadata runs, so the provenance values are redacted along with the
  // caller's metadata.
  metadata.Set("provenance", json::Value(provenance));

  MemoryInsert row{.TaskID = write.TaskID,
                   .Kind = *kind,
                   .Content = RedactForMemory(write.Content),
                   .Metadata = RedactMetadata(metadata)};
  if (write.Topic) row.Topic = RedactTopic(*write.Topic);
  const Inserted inserted = TRY(InsertMemory(ctx, row));
  // A conflicting insert comes back with no hits, so it emits no event.
  NoteRedacted(ctx, write.TaskID, *kind, inserted.Hits);
  return inserted.ID;
}

// Returns 0 both for a failure, which is logged, and for a conflict, which is not.
int64_t RepoKB::StoreMemory(const Context& ctx, int64_t task_id, std::string_view content,
                            std::string_view kind, const json::Object& metadata,
                            const std::optional<std::string>& topic) const {
  const Result<int64_t> id = StoreMemoryWith(ctx, {.Content = std::string(content),
                                                   .Kind = std::string(kind),
                                                   .TaskID = task_id,
                                                   .Metadata = metadata,
                                                   .Topic = topic,
                                                   .Provenance = {.SourceKind = "inferred"}});
  if (!id) {
    Log.Error("store_memory failed", {{"repo", RepoID}, {"err", id.error()}});
    return 0;
  }
  return *id;
}

Result<Inserted> RepoKB::InsertMemory(const Context& ctx, const MemoryInsert& row) const {
  if (Pool == nullptr) return Error("memory: no database");
  embed::Vector computed;
  // Embedded says that the caller has already tried: its vector is used even when empty, and the
  // service is not asked again.
  if (!row.Embedded && Embed) computed = Embed->Embed(ctx, row.Content.Text);
  const embed::Vector& embedding = row.Embedded ? row.Embedding : computed;
  // The outer optional is empty when a conflict returned no row, the inner one when the id is
  // null; both end as ID 0. A zero RepoID or TaskID is stored as NULL.
  const std::optional<std::optional<int64_t>> id = TRY(Pool->QueryOptional<std::optional<int64_t>>(
      ctx,
      "INSERT INTO repo_memories (repo_id,task_id,content,embedding,memory_type,metadata,topic) "
      "VALUES ($1,$2,$3,$4::vector,$5,$6::jsonb,$7) ON CONFLICT DO NOTHING RETURNING id",
      RepoID != 0 ? std::optional(RepoID) : std::nullopt,
      row.TaskID != 0 ? std::optional(row.TaskID) : std::nullopt, row.Content.Text, VecLiteral(embedding),
      row.Kind, row.Metadata.Values, row.Topic ? std::optional(row.Topic->Text) : std::nullopt));
  if (!id || !*id) return Inserted{};
  return Inserted{.ID = **id, .Hits = row.Hits()};
}

void RepoKB::NoteRedacted(const Context& ctx, int64_t task_id, std::string_view lane, int64_t count) const {
  if (count <= 0) return;
  events::EmitOn(ctx, Pool, Log, task_id != 0 ? std::optional(task_id) : std::nullopt, 0, "memory_redacted",
                 {{"repo_id", RepoID}, {"lane", lane}, {"count", count}});
}

}  // namespace qv::memory
