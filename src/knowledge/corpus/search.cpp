/*
 * Searches a repository's chunks by embedding distance and by words, then merges the two lists
 * into one ranking. Search opens a read-only snapshot, has RetrievalState fill the report, embeds
 * the query text and runs each lane through RunLane; Fuse then adds up the ranks, and the result
 * is cut to the limit. SearchRepos calls Search for one repository after another and sorts the
 * joined hits in the same order. A failed step becomes a word in the report, and a failed lane
 * leaves the other lane's hits in place.
 */
#include "knowledge/corpus/search.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include "base/text.h"
#include "context/reporefs/reporefs.h"
#include "knowledge/corpus/files.h"
#include "knowledge/corpus/generations.h"

namespace qv::corpus {
namespace {

constexpr int64_t kMaxLimit = 30;
constexpr int64_t kPerRepository = 6;
constexpr size_t kSnippetChars = 700;
constexpr std::string_view kIncompatible =
    "query and document embedding model, version or dimension differ or are unknown";

// The keys are lower case because Filters lowers the language before the lookup. A language
// without an entry is compared as it stands.
const std::map<std::string, std::string, std::less<>>& LanguageAliases() {
  static const std::map<std::string, std::string, std::less<>> aliases = {
      {"ts", "typescript"}, {"tsx", "typescript"}, {"js", "javascript"}, {"jsx", "javascript"},
      {"py", "python"},     {"cs", "csharp"},      {"c#", "csharp"},     {"golang", "go"},
      {"rb", "ruby"},       {"md", "markdown"}};
  return aliases;
}

int64_t Clamp(int64_t limit) { return std::clamp<int64_t>(limit, 1, kMaxLimit); }

// The filter conditions after the lane's own value, which is $1.
std::string Filters(db::Params& params, int64_t repo_id, const Query& query) {
  // Add stores a value and returns its placeholder, so text and parameters must grow together: the
  // repository is $2, and kind, language and path take $3 to $5 when all are given. Rows without
  // evidence are left out because RunLane reads that column as a plain string.
  std::vector<std::string> conditions = {"repo_id = " + params.Add(repo_id) + "::bigint",
                                         "evidence IS NOT NULL"};
  if (!query.Kind.empty()) conditions.push_back("kind = " + params.Add(NormKind(query.Kind)));
  if (!query.Language.empty()) {
    // For example, " PY " becomes py and then python.
    std::string language = ToLower(Trim(query.Language));
    if (const auto alias = LanguageAliases().find(language); alias != LanguageAliases().end()) {
      language = alias->second;
    }
    conditions.push_back("LOWER(language) = " + params.Add(language));
  }
  if (!query.PathPrefix.empty())
    conditions.push_back("path LIKE " + params.Add(PathPattern(query.PathPrefix)));
  return Join(conditions, " AND ");
}

using SearchRow = std::tuple<std::string, std::optional<std::string>, std::string, int64_t, std::string,
                             std::string, int64_t, double>;

// Turns each row of one lane's statement into a hit. The statement must select its columns in the
// order of SearchRow. A single row whose evidence does not decode fails the whole lane.
Result<std::vector<Hit>> RunLane(const Context& ctx, db::Tx& snapshot, std::string_view lane,
                                 std::string_view sql, const db::Params& params, int64_t repo_id) {
  // A failing statement leaves the snapshot usable for the other lane.
  db::Tx savepoint = TRY(snapshot.Begin(ctx));
  std::vector<Hit> hits;
  for (auto& [path, language, kind, index, content, evidence, generation, score] :
       TRY(savepoint.Query<SearchRow>(ctx, sql, params))) {
    Hit hit{.Lanes = {std::string(lane)}, .GenerationID = generation, .Chunk = index, .RepoID = repo_id};
    hit.Evidence.Path = std::move(path);
    hit.Evidence.Language = language.value_or("");
    hit.Evidence.Kind = std::move(kind);
    TRY(json::DecodeInto(evidence, hit.Evidence));
    (lane == "vector" ? hit.VectorSimilarity : hit.LexicalScore) = score;
    hit.Snippet = Cap(content, kSnippetChars);
    hit.Truncated = hit.Snippet.size() < content.size();
    hits.push_back(std::move(hit));
  }
  return hits;
}

// Distances mean something only between vectors of one model, so each generation that has chunks
// must carry the query's identity. An empty generation has nothing to compare and is passed over.
// The vector's real length is checked too, against the dimension that the embedder claims.
bool Compatible(const report::Retrieval& report, const embed::Identity& identity, size_t length) {
  if (!identity.Valid() || static_cast<int64_t>(length) != identity.Dimension) return false;
  return std::ranges::all_of(report.Generations, [&](const report::CorpusGeneration& generation) {
    return generation.Chunks == 0 || generation.Identity == identity;
  });
}

// What makes two hits the same chunk. The defaulted comparison lets it serve as a key in the set
// and the map of Fuse.
struct Key {
  int64_t Repo;
  int64_t Generation;
  std::string Kind;
  std::string Chunk;
  std::string Path;
  int64_t Index;

  auto operator<=>(const Key&) const = default;
};

// A chunk id is enough within its repository, generation and kind; without one, path and index
// take its place. The unused part stays empty, so a key of one form never equals a key of the
// other.
Key KeyOf(const Hit& hit) {
  if (!hit.Evidence.ChunkID.empty()) {
    return {hit.RepoID, hit.GenerationID, hit.Evidence.Kind, hit.Evidence.ChunkID, "", 0};
  }
  return {hit.RepoID, hit.GenerationID, hit.Evidence.Kind, "", hit.Evidence.Path, hit.Chunk};
}

// The negated score puts the highest first, and the other fields give ties a fixed order. The
// tuples refer to the negated temporaries, so they have to be compared within this one expression.
bool Before(const Hit& a, const Hit& b) {
  return std::forward_as_tuple(-a.Score, a.RepoID, a.Evidence.Kind, a.Evidence.Path, a.Chunk, a.GenerationID,
                               a.Evidence.ChunkID) <
         std::forward_as_tuple(-b.Score, b.RepoID, b.Evidence.Kind, b.Evidence.Path, b.Chunk, b.GenerationID,
                               b.Evidence.ChunkID);
}

}  // namespace

// Brings the prefix into the form of the stored paths before escaping it: " 50%/" is trimmed,
// loses its slash and ends as 50\%%, where only the last sign is a wildcard.
std::string PathPattern(std::string_view prefix) {
  std::string path = ReplaceAll(Trim(prefix), "\\", "/");
  // A view into path, which must stay alive and unchanged until the return.
  std::string_view rest = path;
  while (rest.starts_with("./") || rest.starts_with('/')) rest.remove_prefix(rest.starts_with('/') ? 1 : 2);
  // A lone dot means the whole repository and gives the pattern %. Names such as .github keep
  // their dot, since the loop above removes a dot only together with its slash.
  if (rest == ".") rest = {};
  while (rest.ends_with('/')) rest.remove_suffix(1);
  return ReplaceEach(rest, {{"\\", "\\\\"}, {"%", "\\%"}, {"_", "\\_"}}) + "%";
}

// Only positions count, because cosine similarity and text rank have different scales. A chunk
// that is first in one lane and third in the other gets 1/61 + 1/63, about 0.032, and passes one
// that is first in a single lane with 1/61, about 0.016.
std::vector<Hit> Fuse(std::span<const Hit> vector, std::span<const Hit> lexical) {
  std::map<Key, Hit> fused;
  for (const auto& [list, lane] : {std::pair{vector, "vector"}, std::pair{lexical, "lexical"}}) {
    std::set<Key> seen;
    int64_t rank = 0;
    for (const Hit& hit : list) {
      Key key = KeyOf(hit);
      // A repeated chunk is skipped without using up a rank, so the next distinct one moves up.
      if (!seen.insert(key).second) continue;
      // The first lane to bring a chunk supplies its snippet and evidence; the second only adds
      // its score and name.
      auto [entry, fresh] = fused.try_emplace(std::move(key), hit);
      Hit& into = entry->second;
      if (fresh) {
        // The copied hit may carry values of its own, so they are cleared and each lane sets just
        // what it ranked.
        into.VectorSimilarity.reset();
        into.LexicalScore.reset();
        into.Lanes.clear();
        into.Score = 0;
      }
      into.Score += 1.0 / static_cast<double>(61 + rank);
      if (std::string_view(lane) == "vector") {
        into.VectorSimilarity = hit.VectorSimilarity;
      } else {
        into.LexicalScore = hit.LexicalScore;
      }
      into.Lanes.emplace_back(lane);
      ++rank;
    }
  }
  std::vector<Hit> hits;
  for (auto& [key, hit] : fused) {
    hit.FusionScore = hit.Score;
    hits.push_back(std::move(hit));
  }
  // The map yields its entries in key order, so the ranking is made here.
  std::ranges::sort(hits, Before);
  return hits;
}

std::string RepoRoot(const Context& ctx, db::Execer& db, int64_t repo_id) {
  constexpr std::string_view kSelect =
      "SELECT COALESCE(name, ''), COALESCE(provider, ''), COALESCE(gitea_url, '') FROM repos WHERE id = "
      "$1::bigint";
  // The tuple holds plain strings, so the statement turns null columns into empty ones.
  const auto row = db.QueryOne<std::tuple<std::string, std::string, std::string>>(ctx, kSelect, repo_id);
  if (!row) return "";
  const auto& [name, provider, root] = *row;
  return reporefs::RepoFolder(provider, root, name);
}

std::vector<Hit> Search(const Context& ctx, db::Pool& pool, embed::Embedder* embedder,
                        const logging::Logger& log, int64_t repo_id, const Query& query,
                        report::Retrieval* given) {
  report::Retrieval scratch;
  report::Retrieval& report = given != nullptr ? *given : scratch;
  report.Reranker = "unsupported";
  const std::string text(Trim(query.Text));
  if (text.empty()) return {};

  // Read before the snapshot opens, so the search does not ask the pool for a second connection
  // while it holds one.
  const std::string root = RepoRoot(ctx, pool, repo_id);
  // Under repeatable read, the state and both lanes see the same published rows, even if a new
  // generation is published in between.
  Result<db::Tx> snapshot = pool.Begin(ctx, {.RepeatableRead = true, .ReadOnly = true});
  if (!snapshot) {
    report.Lexical = "unavailable";
    return {};
  }
  const std::string kind = query.Kind.empty() ? "" : NormKind(query.Kind);
  // Has to come before the vector checks: Compatible reads the report's generations, and the test
  // after it reads EmbeddedChunks.
  if (!RetrievalState(ctx, *snapshot, repo_id, kind, root, report)) {
    report.Lexical = "unavailable";
    return {};
  }

  const int64_t limit = Clamp(query.Limit);
  // Each lane offers more candidates than are wanted, so that a chunk low in both lanes can still
  // rise when fused. A limit of 8 gives 32 and a limit of 5 gives 30.
  const int64_t lane_pool = std::max<int64_t>(4 * limit, 30);
  embed::QueryVector vector = embed::Query(ctx, embedder, query.Text);
  report.Embedding = vector.Status;
  const embed::Identity identity = embedder == nullptr ? embed::Identity() : embedder->Identity();
  if (!vector.Values.empty()) {
    // Clearing the values is what turns the vector lane off; the lexical lane runs in any case.
    if (!Compatible(report, identity, vector.Values.size())) {
      report.Vector = "incompatible";
      report.VectorReason = kIncompatible;
      vector.Values.clear();
    } else if (report.EmbeddedChunks == 0) {
      report.Vector = "not_requested";
      report.VectorReason = "published corpus has no document embeddings";
      vector.Values.clear();
    }
  }

  std::vector<Hit> vector_hits;
  if (!vector.Values.empty()) {
    db::Params params;
    // Added first, because the statement names it $1.
    params.Add(db::Vector{vector.Values});
    const std::string filters = Filters(params, repo_id, query);
    // The operator is pgvector's cosine distance, so 1 minus it is the similarity, and ascending
    // order puts the nearest first. One row more than the pool is asked for, to learn whether the
    // lane was cut.
    const std::string sql = fmt::format(
        "SELECT path, language, kind, chunk_idx, content, evidence::text, generation_id, "
        "1 - (embedding <=> $1::vector) FROM corpus_search_chunks WHERE {} AND embedding IS NOT NULL "
        "ORDER BY embedding <=> $1::vector, kind, path, chunk_idx, generation_id LIMIT {}",
        filters, params.Add(lane_pool + 1));
    Result<std::vector<Hit>> hits = RunLane(ctx, *snapshot, "vector", sql, params, repo_id);
    if (hits) {
      report.Vector = "ok";
      vector_hits = std::move(*hits);
    } else {
      report.Vector = "unavailable";
      log.Debug("corpus vector search failed", {{"repo", repo_id}, {"err", hits.error()}});
    }
  }

  std::vector<Hit> lexical_hits;
  {
    db::Params params;
    params.Add(query.Text);
    const std::string filters = Filters(params, repo_id, query);
    // Looks for the whole query as one identifier term, lowered and with slashes for backslashes:
    // src\Config.go asks for src/config.go.
    constexpr std::string_view kTerm = "identifier_terms @> ARRAY[lower(replace($1, chr(92), '/'))]";
    const std::string sql = fmt::format(
        "SELECT path, language, kind, chunk_idx, content, evidence::text, generation_id, "
        "CASE WHEN {0} THEN 1.0 ELSE ts_rank(content_tsv, plainto_tsquery('english', $1)) END AS rank "
        "FROM corpus_search_lexical_chunks WHERE {1} AND ({0} OR (NOT ($1 !~ '[[:space:]]' AND "
        "$1 ~ '[_/\\\\.:{{}}-]') AND content_tsv @@ plainto_tsquery('english', $1))) "
        "ORDER BY rank DESC, kind, path, chunk_idx, generation_id LIMIT {2}",
        kTerm, filters, params.Add(lane_pool + 1));
    Result<std::vector<Hit>> hits = RunLane(ctx, *snapshot, "lexical", sql, params, repo_id);
    if (hits) {
      report.Lexical = "ok";
      lexical_hits = std::move(*hits);
    } else {
      report.Lexical = "unavailable";
      log.Debug("corpus lexical search failed", {{"repo", repo_id}, {"err", hits.error()}});
    }
  }
  // The transaction only read, so a rollback loses nothing.
  snapshot->Rollback();

  // Drops the extra row again, so that it takes no part in the fusion, and tells whether it was
  // there.
  const auto over = [&](std::vector<Hit>& hits) {
    const bool cut = static_cast<int64_t>(hits.size()) > lane_pool;
    if (cut) hits.resize(static_cast<size_t>(lane_pool));
    return cut;
  };
  const bool vector_cut = over(vector_hits);
  const bool lexical_cut = over(lexical_hits);
  report.Truncated = vector_cut || lexical_cut;
  std::vector<Hit> hits = Fuse(vector_hits, lexical_hits);
  if (static_cast<int64_t>(hits.size()) > limit) {
    report.Truncated = true;
    hits.resize(static_cast<size_t>(limit));
  }
  return hits;
}

std::vector<Hit> SearchRepos(const Context& ctx, db::Pool& pool, embed::Embedder* embedder,
                             const logging::Logger& log, std::span<const int64_t> repo_ids,
                             const Query& query, report::Retrieval* given) {
  report::Retrieval scratch;
  report::Retrieval& report = given != nullptr ? *given : scratch;
  report.Reranker = "unsupported";
  if (IsBlank(query.Text)) return {};
  using Repo = std::pair<int64_t, std::string>;
  const std::vector<int64_t> ids(repo_ids.begin(), repo_ids.end());
  // With no ids, only active repositories are searched; those asked for by id are taken whether
  // active or not.
  const Result<std::vector<Repo>> repos =
      ids.empty() ? pool.Query<Repo>(ctx, "SELECT id, name FROM repos WHERE active ORDER BY id")
                  : pool.Query<Repo>(ctx, "SELECT id, name FROM repos WHERE id = ANY($1::bigint[])", ids);
  if (!repos) {
    report.Scope = "unavailable";
    log.Debug("corpus cross-repo search: repo lookup failed", {{"err", repos.error()}});
    return {};
  }
  if (repos->empty()) {
    report.Scope = "no_repository";
    return {};
  }
  report.Scope = "ok";
  std::vector<Hit> hits;
  Query each = query;
  // The path prefix is not applied across repositories; text, kind and language are.
  each.PathPrefix.clear();
  each.Limit = kPerRepository;
  for (const auto& [id, name] : *repos) {
    // Entered before the search, so a repository without hits still has its report.
    auto nested = std::make_shared<report::Retrieval>();
    report.Repositories[id] = nested;
    for (Hit& hit : Search(ctx, pool, embedder, log, id, each, nested.get())) {
      hit.RepoID = id;
      hit.RepoName = name;
      hits.push_back(std::move(hit));
    }
  }
  // Scores come from ranks within each repository, so they can be compared across repositories;
  // equal ones are ordered by repository id.
  std::ranges::sort(hits, Before);
  const int64_t limit = Clamp(query.Limit);
  if (static_cast<int64_t>(hits.size()) > limit) {
    report.Truncated = true;
    hits.resize(static_cast<size_t>(limit));
  }
  return hits;
}

}  // namespace qv::corpus
