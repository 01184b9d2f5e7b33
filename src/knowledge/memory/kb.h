#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "context/contextselect/contextselect.h"
#include "knowledge/embed/embed.h"
#include "knowledge/memory/lessons.h"
#include "knowledge/memory/memory.h"
#include "knowledge/memory/provenance.h"
#include "knowledge/memory/redaction.h"
#include "knowledge/report/report.h"
#include "platform/db/db.h"
#include "platform/logging/logger.h"

namespace qv::memory {

// One validated write of a memory.
struct MemoryWrite {
  std::string Content;
  std::string Kind;    // See memkind::NoteKind.
  int64_t TaskID = 0;  // 0 for none.
  json::Object Metadata;
  std::optional<std::string> Topic;
  memory::Provenance Provenance;
  // Resolved into the provenance by the caller; not stored.
  std::vector<EvidenceRef> Evidence;
};

// One row as it is inserted: its texts redacted already.
struct MemoryInsert {
  int64_t TaskID = 0;
  std::string Kind;
  CleanText Content;
  CleanMeta Metadata;
  std::optional<CleanText> Topic;
  embed::Vector Embedding;
  bool Embedded = false;  // Embedding has been computed, perhaps to nothing.

  int64_t Hits() const { return Content.Hits + Metadata.Hits + (Topic ? Topic->Hits : 0); }
};

struct Inserted {
  int64_t ID = 0;  // 0 when the row existed already.
  int64_t Hits = 0;
};

struct ContextCandidates {
  std::vector<contextselect::Item> Items;
  json::Object Retrieval;  // {"memory": how they were found}.
};

// One repository's memory, built for each use and never kept: a caller with a different embedder or a
// different reach builds another. Nothing here fails towards the caller except the writes.
struct RepoKB {
  db::Pool* Pool = nullptr;
  std::shared_ptr<embed::Embedder> Embed;  // May be null, which is disabled.
  logging::Logger Log;
  int64_t RepoID = 0;
  // The other repositories that may be read; absent means those of the repository's own task scope.
  std::optional<std::vector<int64_t>> Allowed;

  // The new id, or 0 when the row existed already. Refusals are invalid writes.
  Result<int64_t> StoreMemoryWith(const Context& ctx, const MemoryWrite& write) const;
  // The runner's write, as inferred knowledge. A failure is logged and gives 0.
  int64_t StoreMemory(const Context& ctx, int64_t task_id, std::string_view content, std::string_view kind,
                      const json::Object& metadata, const std::optional<std::string>& topic) const;
  // The one INSERT of the store. Embeds the content unless Embedded.
  Result<Inserted> InsertMemory(const Context& ctx, const MemoryInsert& row) const;
  // Records a "memory_redacted" event when `count` is above 0; task 0 is none.
  void NoteRedacted(const Context& ctx, int64_t task_id, std::string_view lane, int64_t count) const;

  // At most `limit` memories, best first, under the operator's recall settings. `report` may be null.
  std::vector<Memory> Recall(const Context& ctx, std::string_view text, std::string_view topic, int64_t limit,
                             report::Retrieval* report) const;
  // A hybrid search of one kind in this repository alone, or Recall without a kind.
  std::vector<Memory> Search(const Context& ctx, std::string_view text, std::string_view kind,
                             std::string_view topic, int64_t limit, report::Retrieval* report) const;
  // The runner's context: recalled memories as items of the knowledge group.
  memory::ContextCandidates ContextCandidates(const Context& ctx, std::string_view text,
                                              int64_t pushed_limit) const;
  // The other repositories that recall may read, in order, without this one.
  std::vector<int64_t> AllowedIDs(const Context& ctx) const;

  // Keeps one "gotcha" lesson per failure signature, and counts a repeat on the live one instead of copying
  // it. Nothing while the setting memory_failure_lessons is off.
  Result<RememberedFailure> RememberFailure(const Context& ctx, int64_t task_id,
                                            const FailureLesson& lesson) const;
  // RememberFailure for the runner: a failure is logged, a lesson recorded as an event of the task.
  void RecordFailureLesson(const Context& ctx, int64_t task_id, const FailureLesson& lesson) const;

  // Stores the chunks of the task's run outputs not stored yet, and returns how many it stored.
  int64_t ArchiveTranscript(const Context& ctx, int64_t task_id, std::string_view task_key) const;
};

// The text form of a vector parameter, NULL for an empty one.
std::optional<db::Vector> VecLiteral(const embed::Vector& vector);

// Re-redacts stored rows of one repository, or of all when `repo_id` is absent, by the rules and secrets
// known now. Returns the rows scanned and changed; on a failure, the counts so far with the error.
struct BackfillCounts {
  int64_t Scanned = 0;
  int64_t Changed = 0;
};
Result<BackfillCounts> RedactStoredMemories(const Context& ctx, db::Pool& pool, embed::Embedder* embedder,
                                            const logging::Logger& log, std::optional<int64_t> repo_id,
                                            BackfillCounts* progress = nullptr);

}  // namespace qv::memory
