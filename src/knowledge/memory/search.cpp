/*
 * Searches stored memories by embedding similarity, by full text, or by both with the two rankings
 * fused. Each lane builds its SQL from MemoryQuery::WhereClause and the shared column list, and
 * RunLane turns the rows into Memory values whose Similarity first holds the lane's raw score. The
 * callers then move that score to its proper field, apply decay and feedback, sort, cut to the
 * limit and count the returned rows as recalled. Database errors do not reach the caller: a failed
 * lane is noted in the report and the other lane or an empty result takes its place.
 */
#include "knowledge/memory/search.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/stable_sort.h"
#include "base/text.h"
#include "base/time.h"
#include "knowledge/memory/kb.h"
#include "platform/settings/store.h"

namespace qv::memory {

// Plain and Scored read these ten columns by position, so order and number must match them, and
// TextLane sorts by the score as column 11. The CASE reports the first state that applies: a row
// both invalidated and archived is "invalidated".
const std::string_view kMemoryColumns =
    "id, repo_id, content, memory_type, metadata, created_at, "
    "CASE WHEN invalidated_at IS NOT NULL THEN 'invalidated' WHEN superseded_by IS NOT NULL THEN "
    "'superseded' "
    "WHEN archived_at IS NOT NULL THEN 'archived' ELSE 'active' END, helpful_count, not_helpful_count, flag";

namespace {

// Used together with WhereClause, which excludes superseded rows, so the searches here only return
// memories whose lifecycle is "active".
constexpr std::string_view kActive = "archived_at IS NULL AND invalidated_at IS NULL";
// Damps the difference between neighbouring positions in the fusion: position 0 earns 1/60, about
// 0.0167, and position 9 earns 1/69, about 0.0145.
constexpr double kFusionK = 60;

struct Columns {
  int64_t ID = 0;
  std::optional<int64_t> RepoID;
  std::string Content;
  std::string MemoryType;
  json::Object Metadata;
  Time Created;
  std::string Lifecycle;
  int64_t Helpful = 0;
  int64_t NotHelpful = 0;
  std::optional<std::string> Flag;
};

// The static Columns function hides the base type of the same name, which is why code elsewhere
// writes memory::Columns. Its order of reads follows kMemoryColumns.
struct Plain : Columns {
  static void Columns(auto& self, auto&& read) {
    read(self.ID, self.RepoID, self.Content, self.MemoryType, self.Metadata, self.Created, self.Lifecycle,
         self.Helpful, self.NotHelpful, self.Flag);
  }
};

// Expects the score as one more column after kMemoryColumns.
struct Scored : Columns {
  std::optional<double> Score;

  static void Columns(auto& self, auto&& read) {
    read(self.ID, self.RepoID, self.Content, self.MemoryType, self.Metadata, self.Created, self.Lifecycle,
         self.Helpful, self.NotHelpful, self.Flag, self.Score);
  }
};

// Takes the base part of a row, so a Scored row loses its Score on the way in and the score has to
// be passed separately. It lands in Similarity whatever it measures; callers with a text rank must
// move it.
Memory FromColumns(memory::Columns row, std::optional<double> score) {
  Memory memory{.ID = row.ID,
                .RepoID = row.RepoID,
                .Content = std::move(row.Content),
                .MemoryType = std::move(row.MemoryType),
                .CreatedAt = FormatTimestamp(row.Created),
                .Lifecycle = std::move(row.Lifecycle),
                .Similarity = score.value_or(0),
                .HelpfulCount = row.Helpful,
                .NotHelpfulCount = row.NotHelpful,
                .Flag = std::move(row.Flag),
                .Created = row.Created};
  if (const json::Value* stored = row.Metadata.Find("provenance"); stored != nullptr && stored->IsObject()) {
    // Provenance that cannot be converted is ignored and the defaults below apply, so one
    // malformed record does not cost the memory.
    if (Result<memory::Provenance> provenance = json::Convert<memory::Provenance>(*stored)) {
      memory.Provenance = std::move(*provenance);
    }
  }
  // Admission is overwritten whatever was stored, while the two fields below are filled only when
  // empty.
  memory.Provenance.Admission = "established";
  if (memory.Provenance.Verification.empty()) memory.Provenance.Verification = "unverified";
  if (memory.Provenance.Scope.empty()) memory.Provenance.Scope = "repo";
  // Must come after the provenance is read, because `stored` points into row.Metadata.
  memory.Metadata = std::move(row.Metadata);
  return memory;
}

int64_t HalfLife(const Context& ctx, db::Pool* pool, const MemoryQuery& query) {
  // An explicit 0 is a value and switches decay off; only an unset half-life falls back to the
  // setting.
  if (query.HalfLifeDays) return *query.HalfLifeDays;
  return settings::GetInt(ctx, pool, "memory_decay_half_life_days", 0);
}

std::vector<int64_t> IDs(const std::vector<Memory>& memories) {
  std::vector<int64_t> ids;
  ids.reserve(memories.size());
  for (const Memory& memory : memories) ids.push_back(memory.ID);
  return ids;
}

// Equal scores keep their incoming order, which in the hybrid search puts vector candidates ahead
// of those found by text alone.
void SortByScore(std::vector<Memory>& memories) { StableSort(memories, std::greater<>(), &Memory::Score); }

// Keeps the best `limit` and counts them as recalled.
std::vector<Memory> Keep(const Context& ctx, db::Pool& pool, const logging::Logger& log,
                         std::vector<Memory> found, int64_t limit, report::Retrieval& report) {
  // Expects the rows sorted best first, since it simply drops the tail; a negative limit counts as
  // 0.
  if (std::cmp_greater(found.size(), std::max<int64_t>(limit, 0)))
    found.resize(static_cast<size_t>(std::max<int64_t>(limit, 0)));
  report.Truncated = std::cmp_greater_equal(found.size(), limit);
  // Runs after the cut, so rows that were fetched but not returned by this search are not counted.
  BumpRecall(ctx, pool, log, IDs(found));
  return found;
}

std::string VectorStatement(const MemoryQuery& query, db::Params& params, const embed::Vector& vector,
                            int64_t fetch) {
  // Added once and referenced twice in the statement. Every Add appends a parameter, so the caller
  // must run the SQL with this same `params`.
  const std::string vector_ref = params.Add(db::Vector{vector});
  const std::string condition = query.WhereClause(params);
  // The operator yields the cosine distance, so 1 minus it is the cosine similarity, from -1 to 1.
  // Sorting by the bare distance in ascending order puts the nearest first and is the form a
  // vector index can serve.
  return fmt::format(
      "SELECT {}, 1 - (embedding <=> {}::vector) AS similarity FROM repo_memories WHERE {} AND embedding IS "
      "NOT NULL "
      "AND {} ORDER BY embedding <=> {}::vector LIMIT {}",
      kMemoryColumns, vector_ref, condition, kActive, vector_ref, params.Add(fetch));
}

// ScanFailed separates rows that could not be decoded from a query that failed, as the callers log
// the two differently.
struct LaneRows {
  Result<std::vector<Memory>> Found = std::vector<Memory>();
  bool ScanFailed = false;
};

// The statement must select a score after kMemoryColumns, because the rows are always scanned as
// scored. Both kinds of failure come back as a value in Found.
LaneRows RunLane(const Context& ctx, db::Pool& pool, const std::string& sql, const db::Params& params) {
  Result<db::Rows> rows = pool.QueryRows(ctx, sql, params);
  if (!rows) return {.Found = rows.error()};
  Result<std::vector<Memory>> found = ScanMemoryRows(*rows, /*scored=*/true);
  if (!found) return {.Found = found.error(), .ScanFailed = true};
  return {.Found = std::move(found)};
}

// Matches by full text, or lists the newest memories if the text is blank. Decay and the minimum
// similarity play no part here.
std::vector<Memory> TextLane(const Context& ctx, db::Pool& pool, const logging::Logger& log,
                             std::string_view text, report::Retrieval& report, const MemoryQuery& query) {
  report.Recent = IsBlank(text);
  db::Params params;
  std::string condition = query.WhereClause(params);
  std::string score = "0::float8";
  std::string order = "created_at DESC";
  if (!report.Recent) {
    // The text travels as a parameter, and websearch_to_tsquery accepts free user input without
    // raising syntax errors. The same placeholder serves the filter and the score.
    const std::string tsquery = fmt::format("websearch_to_tsquery('english', {})", params.Add(text));
    condition += " AND content_tsv @@ " + tsquery;
    score = fmt::format("ts_rank_cd(content_tsv, {})", tsquery);
    // 11 is the position of the score behind the ten columns of kMemoryColumns, so a column added
    // there shifts it. The id makes the order of equal ranks definite.
    order = "11 DESC, id DESC";
  }
  const std::string sql =
      fmt::format("SELECT {}, {} FROM repo_memories WHERE {} AND {} ORDER BY {} LIMIT {}", kMemoryColumns,
                  score, condition, kActive, order, params.Add(query.Limit));
  LaneRows lane = RunLane(ctx, pool, sql, params);
  if (!lane.Found) {
    if (!lane.ScanFailed) log.Debug("search_memory text fallback failed", {{"err", lane.Found.error()}});
    report.RecordTextLane("unavailable");
    return {};
  }
  report.RecordTextLane("ok");
  std::vector<Memory> found = std::move(*lane.Found);
  report.Truncated = std::cmp_greater_equal(found.size(), query.Limit);
  for (Memory& memory : found) {
    // FromColumns stored the text rank as Similarity, where it would pass for a cosine, so it is
    // moved to LexicalScore and Score. Recent rows have no rank to keep.
    const double rank = memory.Similarity;
    memory.Similarity = 0;
    if (!report.Recent) {
      memory.Scores.LexicalScore = rank;
      memory.Score = rank;
      memory.Scores.Lanes = std::vector<std::string>{"lexical"};
    }
  }
  BumpRecall(ctx, pool, log, IDs(found));
  return found;
}

}  // namespace

// Gives later reordering more rows to choose from: 2 becomes 8. Limits above a quarter of the
// maximum stay as they are, because multiplying them would overflow.
int64_t Widened(int64_t limit) { return limit > std::numeric_limits<int64_t>::max() / 4 ? limit : 4 * limit; }

std::string FormatTimestamp(Time time) {
  // Rounding down rather than towards zero keeps the microseconds non-negative for times before
  // 1970 too. A quarter second past :05 ends in ":05.250000+00:00", a whole second in ":05+00:00".
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(time - seconds).count();
  std::string text = FormatTime(time, "%Y-%m-%d %H:%M:%S");
  if (micros != 0) text += fmt::format(".{:06}", micros);
  return text + "+00:00";
}

std::string MemoryQuery::WhereClause(db::Params& params) const {
  std::vector<std::string> conditions = {"superseded_by IS NULL"};
  // The first scope that is set wins: one repository, then a list, then all but one. An empty
  // RepoIDs list counts as not set and falls through, so a caller with a possibly empty list must
  // test it beforehand.
  if (RepoID) {
    conditions.push_back("repo_id = " + params.Add(*RepoID));
  } else if (!RepoIDs.empty()) {
    conditions.push_back("repo_id = ANY(" + params.Add(RepoIDs) + ")");
  } else if (ExcludeRepoID) {
    conditions.push_back("repo_id <> " + params.Add(*ExcludeRepoID) + " AND repo_id IS NOT NULL");
  } else {
    conditions.emplace_back("TRUE");
  }
  // Transcripts appear only when their type is asked for by name.
  conditions.push_back(MemoryType.empty() ? "memory_type <> 'transcript'"
                                          : "memory_type = " + params.Add(MemoryType));
  if (!Topic.empty()) conditions.push_back("topic = " + params.Add(Topic));
  return Join(conditions, " AND ");
}

// One unreadable row fails the whole batch, and no partial list is returned.
Result<std::vector<Memory>> ScanMemoryRows(const db::Rows& rows, bool scored) {
  std::vector<Memory> memories;
  memories.reserve(static_cast<size_t>(rows.Size()));
  for (int i = 0; i < rows.Size(); ++i) {
    if (scored) {
      Scored row = TRY(rows.Read<Scored>(i));
      // Copied out first, because the row is moved in the next statement and FromColumns only sees
      // its base part.
      const std::optional<double> score = row.Score;
      memories.push_back(FromColumns(std::move(row), score));
    } else {
      memories.push_back(FromColumns(TRY(rows.Read<Plain>(i)), std::nullopt));
    }
  }
  return memories;
}

void BumpRecall(const Context& ctx, db::Execer& db, const logging::Logger& log,
                std::span<const int64_t> ids) {
  if (ids.empty()) return;
  const Result<int64_t> bumped = db.Exec(
      ctx,
      "UPDATE repo_memories SET recall_count = recall_count + 1, last_recalled_at = NOW() WHERE id = ANY($1)",
      std::vector<int64_t>(ids.begin(), ids.end()));
  // Counting is secondary to the search, so a failure is logged and the found memories are still
  // returned.
  if (!bumped) log.Debug("recall bookkeeping update failed", {{"err", bumped.error()}});
}

double DecayFactor(Time created, int64_t half_life_days, Time now) {
  // No decay without a positive half-life or a creation time.
  if (half_life_days <= 0 || created == Time{}) return 1;
  // A creation time in the future counts as age 0, so no memory gains from it. With a half-life of
  // 30 days, one 60 days old gets a factor of 0.25.
  const double age_days = std::max(std::chrono::duration<double>(now - created).count(), 0.0) / 86400;
  return std::exp2(-age_days / static_cast<double>(half_life_days));
}

// Each net vote shifts the weight by 0.1 within 0.7 to 1.3: one helpful and three unhelpful votes
// give 0.8, and more than three net votes change nothing further. Any flag halves the result, so
// the lowest weight is 0.35.
double FeedbackWeight(const Memory& memory) {
  const double weight =
      std::clamp(1 + 0.1 * static_cast<double>(memory.HelpfulCount - memory.NotHelpfulCount), 0.7, 1.3);
  return memory.Flag ? weight * 0.5 : weight;
}

// Meant for single-lane results. With Feedback set, SearchMemoryHybrid already multiplies by the
// same weights.
std::vector<Memory> ApplyFeedback(std::vector<Memory> memories) {
  for (Memory& memory : memories) memory.Score *= FeedbackWeight(memory);
  SortByScore(memories);
  return memories;
}

std::vector<Memory> SearchMemory(const Context& ctx, db::Pool* pool, embed::Embedder* embedder,
                                 const logging::Logger& log, int64_t repo_id, std::string_view text,
                                 std::string_view memory_type, std::string_view topic, int64_t limit,
                                 report::Retrieval* report) {
  report::Retrieval scratch;
  return SearchSingleLane(ctx, pool, embedder, log, text, report != nullptr ? report : &scratch,
                          {.RepoID = repo_id,
                           .MemoryType = std::string(memory_type),
                           .Topic = std::string(topic),
                           .Limit = limit});
}

// Tries the vector lane first and turns to text only if there is no query vector or that lane
// fails. A vector search that succeeds with no rows is final. MinSimilarity, Feedback and Report
// in the query are not read here; the report comes as its own argument.
std::vector<Memory> SearchSingleLane(const Context& ctx, db::Pool* pool, embed::Embedder* embedder,
                                     const logging::Logger& log, std::string_view text,
                                     report::Retrieval* report, const MemoryQuery& query) {
  report::Retrieval scratch;
  report::Retrieval& out = report != nullptr ? *report : scratch;
  const int64_t half_life = HalfLife(ctx, pool, query);
  embed::QueryVector vector = embed::Query(ctx, embedder, text);
  out.Embedding = vector.Status;
  // Must precede the lanes, which dereference the pool. The vector lane counts as unavailable only
  // if there was a vector to search with.
  if (pool == nullptr) {
    if (!vector.Values.empty()) out.Vector = "unavailable";
    out.Recent = IsBlank(text);
    out.RecordTextLane("unavailable");
    return {};
  }

  if (!vector.Values.empty()) {
    db::Params params;
    // Decay can move a newer memory past a closer one, so more rows are needed than the limit: 5
    // fetches 20. Without decay the database order is already final.
    const int64_t fetch = half_life > 0 ? Widened(query.Limit) : query.Limit;
    const std::string sql = VectorStatement(query, params, vector.Values, fetch);
    LaneRows lane = RunLane(ctx, *pool, sql, params);
    if (lane.Found) {
      std::vector<Memory> found = std::move(*lane.Found);
      for (Memory& memory : found) {
        memory.Scores.VectorSimilarity = memory.Similarity;
        memory.Scores.Lanes = std::vector<std::string>{"vector"};
        // Only Score is decayed; Similarity and VectorSimilarity keep the plain cosine.
        memory.Score = DecayFactor(memory.Created, half_life, ctx.Now()) * memory.Similarity;
      }
      SortByScore(found);
      out.Vector = "ok";
      return Keep(ctx, *pool, log, std::move(found), query.Limit, out);
    }
    out.Vector = "unavailable";
    log.Debug(lane.ScanFailed ? "search_memory scan failed" : "search_memory vector lane failed",
              {{"err", lane.Found.error()}});
  }
  return TextLane(ctx, *pool, log, text, out, query);
}

// Runs the text query on a second thread while this one embeds the text and queries by vector,
// then fuses both rankings by position, because cosines and text ranks have no common scale. If
// one lane fails, the other alone supplies the result.
std::vector<Memory> SearchMemoryHybrid(const Context& ctx, db::Pool* pool, embed::Embedder* embedder,
                                       const logging::Logger& log, std::string_view text,
                                       const MemoryQuery& query) {
  report::Retrieval scratch;
  report::Retrieval& out = query.Report != nullptr ? *query.Report : scratch;
  if (IsBlank(text)) {
    // Blank text can only list recent memories of a single repository, so a search over a list of
    // repositories returns nothing.
    if (!query.RepoID) return {};
    return SearchSingleLane(ctx, pool, embedder, log, text, &out,
                            {.RepoID = query.RepoID,
                             .MemoryType = query.MemoryType,
                             .Topic = query.Topic,
                             .Limit = query.Limit,
                             .HalfLifeDays = query.HalfLifeDays});
  }
  if (pool == nullptr) {
    out.Embedding = embed::Query(ctx, embedder, text).Status;
    out.Lexical = "unavailable";
    return {};
  }
  const int64_t half_life = HalfLife(ctx, pool, query);
  // Both lanes fetch at least 20 rows, so that small limits still give the fusion enough overlap:
  // 3 fetches 20, 10 fetches 40.
  const int64_t fetch = std::max<int64_t>(Widened(query.Limit), 20);

  db::Params lexical_params;
  // Has to be the first parameter, since the statement below refers to it as $1 by hand.
  lexical_params.Add(text);
  const std::string lexical_condition = query.WhereClause(lexical_params);
  const std::string lexical_sql = fmt::format(
      "SELECT {}, ts_rank_cd(content_tsv, websearch_to_tsquery('english', $1)) AS rank FROM repo_memories "
      "WHERE {} AND {} AND content_tsv @@ websearch_to_tsquery('english', $1) ORDER BY rank DESC LIMIT {}",
      kMemoryColumns, lexical_condition, kActive, lexical_params.Add(fetch));
  // Declared before the thread, like the SQL and its parameters, because the thread uses them by
  // reference: locals are destroyed in reverse order, so jthread joins before they go. Until the
  // join nothing else may touch `lexical`.
  LaneRows lexical;
  std::jthread lexical_lane([&] { lexical = RunLane(ctx, *pool, lexical_sql, lexical_params); });

  std::vector<Memory> candidates;
  std::map<int64_t, size_t> by_id;
  embed::QueryVector vector = embed::Query(ctx, embedder, text);
  out.Embedding = vector.Status;
  if (!vector.Values.empty()) {
    db::Params params;
    const std::string sql = VectorStatement(query, params, vector.Values, fetch);
    LaneRows lane = RunLane(ctx, *pool, sql, params);
    if (lane.Found) {
      out.Vector = "ok";
      for (Memory& memory : *lane.Found) {
        // Dropped rows leave no gap, as the fusion position is the number of candidates kept so
        // far. The lexical lane can still bring such a memory in.
        if (memory.Similarity < query.MinSimilarity) continue;
        memory.Scores.VectorSimilarity = memory.Similarity;
        memory.Scores.Lanes = std::vector<std::string>{"vector"};
        memory.Scores.FusionScore = 1 / (kFusionK + static_cast<double>(candidates.size()));
        // Stores an index and not a pointer, because the vector may reallocate as it grows.
        by_id.emplace(memory.ID, candidates.size());
        candidates.push_back(std::move(memory));
      }
    } else {
      out.Vector = "unavailable";
      if (!lane.ScanFailed) log.Debug("hybrid vector lane failed", {{"err", lane.Found.error()}});
    }
  }

  // Makes the lexical result complete and visible to this thread before it is read.
  lexical_lane.join();
  if (lexical.Found) {
    out.Lexical = "ok";
    for (size_t position = 0; position < lexical.Found->size(); ++position) {
      Memory& row = (*lexical.Found)[position];
      const double rank = row.Similarity;
      // If the vector lane already added this memory, emplace changes nothing and `slot` leads to
      // the existing candidate.
      const auto [slot, added] = by_id.emplace(row.ID, candidates.size());
      if (added) {
        // Clears the text rank out of the cosine's field. Lanes gets an empty list because the
        // push_back below needs one to exist.
        row.Similarity = 0;
        row.Scores.Lanes = std::vector<std::string>{};
        candidates.push_back(std::move(row));
      }
      // Taken only after the push_back above, which could have invalidated an earlier reference.
      Memory& candidate = candidates[slot->second];
      candidate.Scores.LexicalScore = rank;
      candidate.Scores.Lanes->push_back("lexical");
      // A memory found by both lanes collects both shares: vector position 0 and text position 2
      // give 1/60 + 1/62, about 0.0328, nearly twice the best score from one lane.
      candidate.Scores.FusionScore =
          candidate.Scores.FusionScore.value_or(0) + 1 / (kFusionK + static_cast<double>(position));
    }
  } else {
    out.Lexical = "unavailable";
    if (!lexical.ScanFailed)
      log.Debug("lexical lane failed; using vector lane only", {{"err", lexical.Found.error()}});
  }

  for (Memory& memory : candidates) {
    // Decay and feedback multiply the fused score before the sort and the cut, so a well-rated
    // memory from below the limit can still move up into the result.
    memory.Score = DecayFactor(memory.Created, half_life, ctx.Now()) * memory.Scores.FusionScore.value_or(0);
    if (query.Feedback) memory.Score *= FeedbackWeight(memory);
  }
  SortByScore(candidates);
  return Keep(ctx, *pool, log, std::move(candidates), query.Limit, out);
}

}  // namespace qv::memory
