#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "knowledge/corpus/chunk.h"
#include "knowledge/embed/embed.h"
#include "knowledge/report/report.h"
#include "platform/db/db.h"
#include "platform/logging/logger.h"

// The hybrid search of a repository's published corpus: a vector lane and a lexical lane over one snapshot,
// fused by reciprocal rank. It never fails towards its caller; the report says what each lane did.
namespace qv::corpus {

struct Hit {
  corpus::Evidence Evidence;
  std::optional<double> VectorSimilarity;
  std::optional<double> LexicalScore;
  double FusionScore = 0;
  std::vector<std::string> Lanes;
  int64_t GenerationID = 0;  // 0 for a row from before generations.
  bool Truncated = false;    // The snippet is shorter than the chunk.
  int64_t Chunk = 0;
  double Score = 0;
  std::string Snippet;
  int64_t RepoID = 0;
  std::string RepoName;

  static void Fields(auto& self, auto&& field) {
    corpus::Evidence::Fields(self.Evidence, field);
    field("vector_similarity", self.VectorSimilarity);
    field("lexical_score", self.LexicalScore);
    field("fusion_score", self.FusionScore);
    field("lanes", self.Lanes);
    field("generation_id", self.GenerationID);
    field("truncated", self.Truncated);
    field("chunk", self.Chunk);
    field("score", self.Score);
    field("snippet", self.Snippet);
    field("repo_id", self.RepoID, json::kOmitEmpty);
    field("repo_name", self.RepoName, json::kOmitEmpty);
  }
};

struct Query {
  std::string Text;
  std::string Kind;        // Empty for both.
  std::string Language;    // Empty for any.
  std::string PathPrefix;  // Empty for any.
  int64_t Limit = 8;       // Held within 1 to 30.
};

// `report` may be null.
std::vector<Hit> Search(const Context& ctx, db::Pool& pool, embed::Embedder* embedder,
                        const logging::Logger& log, int64_t repo_id, const Query& query,
                        report::Retrieval* report);

// The same over several repositories, at most 6 hits each; no ids means every active repository.
std::vector<Hit> SearchRepos(const Context& ctx, db::Pool& pool, embed::Embedder* embedder,
                             const logging::Logger& log, std::span<const int64_t> repo_ids,
                             const Query& query, report::Retrieval* report);

// The repository's folder on this host, whether or not it exists; empty when it cannot be told.
std::string RepoRoot(const Context& ctx, db::Execer& db, int64_t repo_id);

// Both lists in their order, the vector lane's first; each chunk counts once per lane.
std::vector<Hit> Fuse(std::span<const Hit> vector, std::span<const Hit> lexical);

// The pattern of a path prefix filter, with LIKE's special characters escaped.
std::string PathPattern(std::string_view prefix);

}  // namespace qv::corpus
