#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "knowledge/embed/embed.h"

// The search report that every memory and corpus search fills. Searches never fail towards their caller;
// this is where a lane that failed shows.
namespace qv::report {

// One searchable corpus generation.
struct CorpusGeneration {
  int64_t ID = 0;  // 0 for the rows from before generations.
  std::string Kind;
  std::string Policy;
  embed::Identity Identity;
  std::string State;
  std::optional<Time> CompletedAt;
  std::string Revision;
  int64_t Files = 0;
  int64_t Chunks = 0;
  int64_t Embedded = 0;
  std::string LatestState;  // Of the newest generation row of the repository and kind.
  int64_t LatestID = 0;
  std::string Freshness;  // "unknown", "current" or "stale".
  int64_t Base = 0;       // During a build: the generation published when it began, 0 for none.

  static void Fields(auto& self, auto&& field) {
    field("generation_id", self.ID);
    field("kind", self.Kind);
    field("chunk_policy", self.Policy);
    field("embedding_identity", self.Identity);
    field("state", self.State);
    field("completed_at", self.CompletedAt);
    field("source_revision", self.Revision);
    field("files", self.Files);
    field("chunks", self.Chunks);
    field("embedded", self.Embedded);
    field("latest_attempt_state", self.LatestState);
    field("latest_attempt_id", self.LatestID);
    field("freshness", self.Freshness);
  }
};

// The newest generation row of a kind.
struct CorpusGenerationAttempt {
  int64_t ID = 0;
  std::string Kind;
  std::string State;
  Time StartedAt;

  static void Fields(auto& self, auto&& field) {
    field("generation_id", self.ID);
    field("kind", self.Kind);
    field("state", self.State);
    field("started_at", self.StartedAt);
  }
};

struct CoverageCounts {
  int64_t Embedded = 0;
  int64_t Total = 0;

  static void Fields(auto& self, auto&& field) {
    field("embedded_chunks", self.Embedded);
    field("total_chunks", self.Total);
  }
};

// Lane statuses are "ok", "unavailable" or "not_requested" unless a field says more; an empty one becomes
// "not_requested" in Response.
struct Retrieval {
  std::vector<CorpusGenerationAttempt> GenerationAttempts;
  std::optional<report::CoverageCounts> CoverageCounts;
  std::vector<CorpusGeneration> Generations;
  int64_t TotalChunks = 0;
  int64_t EmbeddedChunks = 0;
  std::string VectorReason;  // Why the corpus vector lane did not run.
  std::string Embedding;     // Also "disabled", from embed::Query.
  std::string Vector;        // Also "incompatible" for the corpus.
  std::string Lexical;
  std::string Reranker;  // "not_requested" or "unsupported".
  std::string Listing;   // Of a recency listing.
  std::string Freshness;
  std::string Coverage;  // "empty", "none", "partial" or "complete".
  bool Recent = false;   // The text lane listed the newest rows, for an empty query.
  std::shared_ptr<Retrieval> CrossRepo;
  std::string Scope;  // "ok", "unavailable", "denied" or "no_repository".
  std::map<int64_t, std::shared_ptr<Retrieval>> Repositories;
  bool Truncated = false;  // The result filled the limit.
  std::vector<int64_t> Repos;
  std::vector<int64_t> Denied;

  // Into Listing for a recency listing, else into Lexical.
  void RecordTextLane(std::string_view status);

  // `object` with retrieval_mode, retrieval_status and, with its defaults filled in, this report as
  // retrieval. `count` is the number of results.
  json::Object Response(json::Object object, int64_t count);

  static void Fields(auto& self, auto&& field) {
    field("generation_attempts", self.GenerationAttempts, json::kOmitEmpty);
    field("embedding_coverage_counts", self.CoverageCounts, json::kOmitEmpty);
    field("generations", self.Generations, json::kOmitEmpty);
    field("vector_reason", self.VectorReason, json::kOmitEmpty);
    field("embedding_status", self.Embedding);
    field("vector_status", self.Vector);
    field("lexical_status", self.Lexical);
    field("reranker_status", self.Reranker);
    field("listing_status", self.Listing);
    field("index_freshness", self.Freshness);
    field("embedding_coverage", self.Coverage);
    field("cross_repo", self.CrossRepo, json::kOmitEmpty);
    field("scope_status", self.Scope, json::kOmitEmpty);
    field("repositories", self.Repositories, json::kOmitEmpty);
    field("truncated", self.Truncated, json::kOmitEmpty);
    field("searched_repo_ids", self.Repos, json::kOmitEmpty);
    field("denied_repo_ids", self.Denied, json::kOmitEmpty);
  }
};

}  // namespace qv::report
