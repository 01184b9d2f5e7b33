#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "knowledge/embed/embed.h"
#include "knowledge/memory/memory.h"
#include "knowledge/report/report.h"
#include "platform/db/db.h"
#include "platform/logging/logger.h"

// Finds the active memories that answer a text: by the vector lane when the text can be embedded, by the
// full-text lane otherwise, or by both fused by reciprocal rank. Every memory returned counts as recalled.
// No search fails towards its caller; the report says which lanes worked.
namespace qv::memory {

struct MemoryQuery {
  std::optional<int64_t> RepoID;
  std::vector<int64_t> RepoIDs;          // When RepoID is absent.
  std::optional<int64_t> ExcludeRepoID;  // Every other repository, when both above are absent.
  std::string MemoryType;                // "" for every kind but transcripts.
  std::string Topic;                     // "" for any.
  int64_t Limit = 0;
  double MinSimilarity = 0;             // Hybrid: a vector candidate below it is dropped.
  bool Feedback = false;                // Hybrid: weight by feedback counters and flags.
  std::optional<int64_t> HalfLifeDays;  // Absent: the setting memory_decay_half_life_days.
  report::Retrieval* Report = nullptr;  // Hybrid: the report to fill.

  // The condition over repo_memories, its values added to `params`.
  std::string WhereClause(db::Params& params) const;
};

// Both take the text and the memory's scores apart from the other lane.
std::vector<Memory> SearchMemory(const Context& ctx, db::Pool* pool, embed::Embedder* embedder,
                                 const logging::Logger& log, int64_t repo_id, std::string_view text,
                                 std::string_view memory_type, std::string_view topic, int64_t limit,
                                 report::Retrieval* report);
// The vector lane, else the text lane: a full-text search, or the newest rows for a blank text.
std::vector<Memory> SearchSingleLane(const Context& ctx, db::Pool* pool, embed::Embedder* embedder,
                                     const logging::Logger& log, std::string_view text,
                                     report::Retrieval* report, const MemoryQuery& query);
// Both lanes at once, fused. A blank text lists the newest rows of one repository, or finds nothing.
std::vector<Memory> SearchMemoryHybrid(const Context& ctx, db::Pool* pool, embed::Embedder* embedder,
                                       const logging::Logger& log, std::string_view text,
                                       const MemoryQuery& query);

// The memory columns, in the order that ScanMemoryRows reads; a search adds the score as an eleventh.
extern const std::string_view kMemoryColumns;
// Rows of kMemoryColumns, and of a score after them when `scored`.
Result<std::vector<Memory>> ScanMemoryRows(const db::Rows& rows, bool scored);

void BumpRecall(const Context& ctx, db::Execer& db, const logging::Logger& log, std::span<const int64_t> ids);

// 1 without a half-life or a time; halves with every `half_life_days` of age.
double DecayFactor(Time created, int64_t half_life_days, Time now);
// The score times min(max(1 + 0.1 × (helpful − not helpful), 0.7), 1.3), halved for a flagged memory.
double FeedbackWeight(const Memory& memory);
// Rescored by FeedbackWeight and sorted again, the earlier first among equals.
std::vector<Memory> ApplyFeedback(std::vector<Memory> memories);

// How many candidates a search of `limit` fetches: 4 × limit, or the limit itself where that would overflow.
int64_t Widened(int64_t limit);

}  // namespace qv::memory
