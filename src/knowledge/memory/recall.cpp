/*
 * Turns a query text into a ranked list of a repository's memories, and that list into context
 * items. Recall reads the settings once, runs the hybrid or the single-lane search on the own
 * repository, merges in other readable repositories if tunnels are on, and cuts to the limit last.
 * Search goes through Recall unless a memory type is asked for, and ContextCandidates turns the
 * order of Recall's result into descending ranks. A report object is filled along the way with how
 * each lane fared; callers of Recall and Search may pass null for it.
 */
#include <algorithm>
#include <memory>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/stable_sort.h"
#include "context/taskscope/taskscope.h"
#include "knowledge/memory/kb.h"
#include "knowledge/memory/search.h"
#include "platform/settings/store.h"

namespace qv::memory {
namespace {

// The defaults repeat the fallbacks that ReadSettings passes for each key, so a change to one
// belongs in both places.
struct RecallSettings {
  bool Hybrid = true;
  bool Rerank = false;
  bool Tunnels = false;
  double MinSimilarity = 0;
  bool Feedback = true;
  // Zero or less switches decay off, because DecayFactor then returns 1.
  int64_t HalfLifeDays = 0;
};

RecallSettings ReadSettings(const Context& ctx, db::Pool* pool) {
  const settings::Values values =
      settings::GetMany(ctx, pool,
                        {"memory_hybrid_recall", "memory_llm_rerank", "memory_cross_repo_tunnels",
                         "memory_min_similarity", "memory_feedback_ranking", "memory_decay_half_life_days"});
  return {.Hybrid = values.Bool("memory_hybrid_recall", true),
          .Rerank = values.Bool("memory_llm_rerank", false),
          .Tunnels = values.Bool("memory_cross_repo_tunnels", false),
          .MinSimilarity = values.Float("memory_min_similarity", 0),
          .Feedback = values.Bool("memory_feedback_ranking", true),
          .HalfLifeDays = values.Int("memory_decay_half_life_days", 0)};
}

// Another repository's memories count half, and own ones come first among equals.
std::vector<Memory> MergeCrossRepo(std::vector<Memory> own, std::vector<Memory> other) {
  std::set<int64_t> seen;
  for (const Memory& memory : own) seen.insert(memory.ID);
  for (Memory& memory : other) {
    // A memory that the own search already found keeps its full score and is not marked as
    // foreign.
    if (seen.contains(memory.ID)) continue;
    memory.Score *= 0.5;
    memory.CrossRepo = true;
    own.push_back(std::move(memory));
  }
  // Own rows stand first in the vector and a stable sort keeps them there on a tie: an own 1/60
  // stays ahead of a foreign 1/30 that was halved to 1/60.
  StableSort(own, std::greater<>(), &Memory::Score);
  return own;
}

}  // namespace

std::vector<int64_t> RepoKB::AllowedIDs(const Context& ctx) const {
  std::vector<int64_t> ids =
      Allowed ? *Allowed : taskscope::Resolve(ctx, Pool, Log, {.RepoID = RepoID}).ReadableIDs();
  // Recall searches the own repository separately at full weight, so it must not turn up among the
  // others. The result may be empty, which Recall has to check before it builds a query.
  std::erase_if(ids, [this](int64_t id) { return id == RepoID || id == 0; });
  return ids;
}

std::vector<Memory> RepoKB::Recall(const Context& ctx, std::string_view text, std::string_view topic,
                                   int64_t limit, report::Retrieval* report) const {
  report::Retrieval scratch;
  report::Retrieval& out = report != nullptr ? *report : scratch;
  const RecallSettings settings = ReadSettings(ctx, Pool);
  // Merging and feedback both reorder rows after the search, so they need more than `limit` to
  // choose from; a limit of 2 fetches 8. Hybrid search widens its candidates and applies feedback
  // itself, so without tunnels it gets the plain limit.
  const int64_t fetch = settings.Tunnels || (settings.Feedback && !settings.Hybrid) ? Widened(limit) : limit;

  // Passing the half-life along, even when it is 0, spares the search its own read of the setting.
  MemoryQuery own{
      .RepoID = RepoID, .Topic = std::string(topic), .Limit = fetch, .HalfLifeDays = settings.HalfLifeDays};
  std::vector<Memory> found;
  if (settings.Hybrid) {
    own.MinSimilarity = settings.MinSimilarity;
    own.Feedback = settings.Feedback;
    own.Report = &out;
    found = SearchMemoryHybrid(ctx, Pool, Embed.get(), Log, text, own);
  } else {
    found = SearchSingleLane(ctx, Pool, Embed.get(), Log, text, &out, own);
    // Only the single lane needs this step. The hybrid search has already multiplied the feedback
    // weights in, and a second pass would count them twice.
    if (settings.Feedback) found = ApplyFeedback(std::move(found));
  }

  if (settings.Tunnels) {
    // Created only when tunnels are on, so a null CrossRepo in a fresh report tells that no other
    // repository was considered.
    out.CrossRepo = std::make_shared<report::Retrieval>();
    const std::vector<int64_t> ids = AllowedIDs(ctx);
    // An empty RepoIDs list would put no repository condition into the query and match every
    // repository, so the search must be skipped here.
    if (ids.empty()) {
      out.CrossRepo->Scope = "no_repository";
    } else {
      out.CrossRepo->Repos = ids;
      std::vector<Memory> other = SearchMemoryHybrid(ctx, Pool, Embed.get(), Log, text,
                                                     {.RepoIDs = ids,
                                                      .Topic = std::string(topic),
                                                      .Limit = fetch,
                                                      .MinSimilarity = settings.MinSimilarity,
                                                      .Feedback = settings.Feedback,
                                                      .HalfLifeDays = settings.HalfLifeDays,
                                                      .Report = out.CrossRepo.get()});
      found = MergeCrossRepo(std::move(found), std::move(other));
    }
  }
  if (settings.Rerank) {
    out.Reranker = "unsupported";
    Log.Debug("memory_llm_rerank is on but rerank is not implemented — keeping fused RRF order");
  }
  // The comparison is between unsigned and signed values, hence cmp_greater; a negative limit
  // counts as 0 and empties the result.
  if (std::cmp_greater(found.size(), std::max<int64_t>(limit, 0))) {
    found.resize(static_cast<size_t>(std::max<int64_t>(limit, 0)));
  }
  // Overwrites what the search reported, since that was measured against the wider `fetch`.
  // Reaching the limit is enough: 5 rows at limit 5 count as truncated.
  out.Truncated = std::cmp_greater_equal(found.size(), limit);
  return found;
}

std::vector<Memory> RepoKB::Search(const Context& ctx, std::string_view text, std::string_view kind,
                                   std::string_view topic, int64_t limit, report::Retrieval* report) const {
  if (kind.empty()) return Recall(ctx, text, topic, limit, report);
  // A given type bypasses Recall: the search is hybrid whatever the setting says, stays in the own
  // repository and applies no minimum from the settings. The unset half-life makes the search read
  // that setting itself.
  return SearchMemoryHybrid(ctx, Pool, Embed.get(), Log, text,
                            {.RepoID = RepoID,
                             .MemoryType = std::string(kind),
                             .Topic = std::string(topic),
                             .Limit = limit,
                             .Feedback = settings::GetBool(ctx, Pool, "memory_feedback_ranking", true),
                             .Report = report});
}

ContextCandidates RepoKB::ContextCandidates(const Context& ctx, std::string_view text,
                                            int64_t pushed_limit) const {
  report::Retrieval report{.Repos = {RepoID}};
  // The pushed count is clamped to 0..3 and added to 32, so the limit lies between 32 and 35: 2
  // gives 34, 10 gives 35.
  const int64_t limit = std::min<int64_t>(std::max<int64_t>(pushed_limit, 0), 3) + 32;
  const std::vector<Memory> recalled = Recall(ctx, text, "", limit, &report);

  // The qualifier is needed because inside this method the bare name means the method, not the
  // type.
  memory::ContextCandidates candidates;
  for (size_t position = 0; position < recalled.size(); ++position) {
    const Memory& memory = recalled[position];
    // Skipped memories still use up their position, so ranks can have gaps but keep the recall
    // order: position 0 gets 300, position 9 gets 291.
    if (!memory.RepoID) continue;
    candidates.Items.push_back({.ID = fmt::format("memory:{}", memory.ID),
                                .Version = contextselect::Version(memory),
                                .RepoID = *memory.RepoID,
                                .Group = std::string(contextselect::kGroupKnowledge),
                                .Text = fmt::format("[{}; recorded {}; verify before relying on it] {}",
                                                    memory.MemoryType, memory.CreatedAt, memory.Content),
                                .Lifecycle = memory.Lifecycle,
                                .Admission = "established",
                                .Relevant = true,
                                .Rank = 300 - static_cast<int64_t>(position)});
  }
  candidates.Retrieval = {{"memory", report.Response({}, static_cast<int64_t>(recalled.size()))}};
  return candidates;
}

}  // namespace qv::memory
