#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "knowledge/memory/provenance.h"

// A repository memory as every memory search returns it.
namespace qv::memory {

// How a search found a row. Also part of a corpus hit.
struct MatchScores {
  std::optional<double> VectorSimilarity;         // 1 - cosine distance.
  std::optional<double> LexicalScore;             // ts_rank_cd.
  std::optional<double> FusionScore;              // Reciprocal-rank fusion.
  std::optional<std::vector<std::string>> Lanes;  // "vector", then "lexical"; none for a recency listing.

  static void Fields(auto& self, auto&& field) {
    field("vector_similarity", self.VectorSimilarity);
    field("lexical_score", self.LexicalScore);
    field("fusion_score", self.FusionScore);
    field("lanes", self.Lanes);
  }
};

struct Memory {
  MatchScores Scores;
  memory::Provenance Provenance;
  int64_t ID = 0;
  std::optional<int64_t> RepoID;
  std::string Content;
  std::string MemoryType;
  json::Object Metadata;
  std::string CreatedAt;  // FormatTimestamp of Created.
  std::string Lifecycle;  // "active", "archived", "superseded" or "invalidated".
  std::optional<std::string> LastVerifiedAt;
  std::vector<EvidenceRef> Evidence;
  double Similarity = 0;
  double Score = 0;
  bool CrossRepo = false;  // Of another repository than the one asked about.
  int64_t HelpfulCount = 0;
  int64_t NotHelpfulCount = 0;
  std::optional<std::string> Flag;  // "stale" or "wrong".
  Time Created;                     // For the recency decay; not written.

  static void Fields(auto& self, auto&& field) {
    MatchScores::Fields(self.Scores, field);
    memory::Provenance::Fields(self.Provenance, field);
    field("id", self.ID);
    field("repo_id", self.RepoID, json::kOmitEmpty);
    field("content", self.Content);
    field("memory_type", self.MemoryType);
    field("metadata", self.Metadata);
    field("created_at", self.CreatedAt);
    field("lifecycle", self.Lifecycle);
    field("last_verified_at", self.LastVerifiedAt);
    field("evidence", self.Evidence, json::kOmitEmpty);
    field("similarity", self.Similarity);
    field("score", self.Score);
    field("cross_repo", self.CrossRepo, json::kOmitEmpty);
    field("helpful_count", self.HelpfulCount);
    field("not_helpful_count", self.NotHelpfulCount);
    field("flag", self.Flag, json::kOmitEmpty);
  }
};

// "2025-03-01 14:05:09.120000+00:00", without the fraction when it has no microseconds.
std::string FormatTimestamp(Time time);

}  // namespace qv::memory
