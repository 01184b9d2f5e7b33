#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "knowledge/embed/embed.h"
#include "knowledge/memory/memory.h"
#include "knowledge/memory/provenance.h"
#include "knowledge/report/report.h"
#include "platform/db/db.h"
#include "platform/logging/logger.h"

// Facts (subject, predicate, object) and relationships (typed edges to another repository or a named
// component), kept as memories of the kinds "fact" and "relationship". Recording a fact never retires an
// earlier one: facts of one subject and predicate coexist, and listings show the newest first.
namespace qv::memory {

struct Fact {
  MatchScores Scores;
  memory::Provenance Provenance;
  int64_t ID = 0;
  int64_t RepoID = 0;
  std::string Subject;
  std::string Predicate;
  std::string Object;
  std::string ValidFrom;  // The creation time, as a Memory shows it.
  std::string Lifecycle;
  json::Object Metadata;
  std::vector<EvidenceRef> Evidence;
  int64_t HelpfulCount = 0;
  int64_t NotHelpfulCount = 0;
  std::optional<std::string> Flag;

  static void Fields(auto& self, auto&& field) {
    MatchScores::Fields(self.Scores, field);
    memory::Provenance::Fields(self.Provenance, field);
    field("id", self.ID);
    field("repo_id", self.RepoID, json::kOmitEmpty);
    field("subject", self.Subject);
    field("predicate", self.Predicate);
    field("object", self.Object);
    field("topic", nullptr);
    field("confidence", nullptr);
    field("valid_from", self.ValidFrom);
    field("valid_until", nullptr);
    field("invalidated_at", nullptr);
    field("superseded_by", nullptr);
    field("lifecycle", self.Lifecycle);
    field("last_verified_at", nullptr);
    field("single_valued", false);
    field("source_task_id", nullptr);
    field("metadata", self.Metadata, json::kOmitEmpty);
    field("evidence", self.Evidence, json::kOmitEmpty);
    field("helpful_count", self.HelpfulCount);
    field("not_helpful_count", self.NotHelpfulCount);
    field("flag", self.Flag, json::kOmitEmpty);
  }
};

// The fields other than the row's own are read from its metadata, by their JSON keys.
struct Relationship {
  memory::Provenance Provenance;
  int64_t ID = 0;
  int64_t RepoID = 0;
  std::optional<int64_t> RelatedRepoID;
  std::optional<std::string> ObjectKey;
  std::string Kind;
  std::string Predicate;
  std::string Lifecycle;
  std::optional<std::string> LastVerifiedAt;
  bool SingleValued = false;
  std::string ValidFrom;
  std::optional<std::string> ValidUntil;
  std::optional<std::string> InvalidatedAt;
  std::optional<int64_t> SupersededBy;
  std::optional<int64_t> SourceTaskID;
  json::Object Metadata;
  std::vector<EvidenceRef> Evidence;

  static void Fields(auto& self, auto&& field) {
    memory::Provenance::Fields(self.Provenance, field);
    field("id", self.ID);
    field("repo_id", self.RepoID);
    field("related_repo_id", self.RelatedRepoID);
    field("object_key", self.ObjectKey);
    field("kind", self.Kind);
    field("predicate", self.Predicate);
    field("lifecycle", self.Lifecycle);
    field("last_verified_at", self.LastVerifiedAt);
    field("single_valued", self.SingleValued);
    field("valid_from", self.ValidFrom);
    field("valid_until", self.ValidUntil);
    field("invalidated_at", self.InvalidatedAt);
    field("superseded_by", self.SupersededBy);
    field("source_task_id", self.SourceTaskID);
    field("metadata", self.Metadata, json::kOmitEmpty);
    field("evidence", self.Evidence, json::kOmitEmpty);
  }
};

struct FactInput {
  std::string Subject;
  std::string Predicate;
  std::string Object;
  std::optional<std::string> Topic;
  double Confidence = 0;  // Carried, not stored; so are the evidence and the cardinality.
  int64_t TaskID = 0;
  json::Object Metadata;
  memory::Provenance Provenance;  // Resolved.
  std::vector<EvidenceRef> Evidence;
  std::string Cardinality;
};

// "membership", "dependency" or "ownership", exactly.
struct RelationshipInput {
  std::string Kind;
  std::string Predicate;
  std::optional<int64_t> RelatedRepoID;
  std::string ObjectKey;
  int64_t TaskID = 0;
  json::Object Metadata;
  memory::Provenance Provenance;  // Resolved.
  std::vector<EvidenceRef> Evidence;
  std::string Cardinality;
};

struct RelationshipQuery {
  std::string Kind;       // "" for any.
  std::string Predicate;  // "" for any; compared exactly.
  std::optional<int64_t> RelatedRepoID;
  bool IncludeHistory = false;
  int64_t Limit = 0;  // 0 or less is 50.
};

struct RecordResult {
  int64_t ID = 0;  // 0 when the row existed already.
  std::vector<int64_t> Superseded;
  std::string Cardinality = "multi";
  bool SingleValued = false;
  memory::Provenance Provenance;  // As stored.
};

struct Invalidated {
  std::optional<int64_t> RepoID;
  std::optional<int64_t> TaskID;
  bool Done = false;  // False for no such row, another kind, or one invalidated before.
};

// Runs of white space as one blank, in lower case.
std::string CanonicalPredicate(std::string_view predicate);

Fact MemoryFact(const Memory& memory);

std::vector<Fact> SearchFacts(const Context& ctx, db::Pool* pool, embed::Embedder* embedder,
                              const logging::Logger& log, int64_t repo_id, std::string_view text,
                              int64_t limit, report::Retrieval* report);
// The newest facts, matched by the canonical forms of subject and predicate when given.
std::vector<Fact> QueryFacts(const Context& ctx, db::Pool* pool, const logging::Logger& log, int64_t repo_id,
                             std::string_view subject, std::string_view predicate, bool include_history,
                             int64_t limit, report::Retrieval* report);
std::vector<Relationship> QueryRelationships(const Context& ctx, db::Pool* pool, const logging::Logger& log,
                                             int64_t repo_id, const RelationshipQuery& query,
                                             report::Retrieval* report);

Result<RecordResult> RecordFactWith(const Context& ctx, db::Pool* pool,
                                    std::shared_ptr<embed::Embedder> embedder, const logging::Logger& log,
                                    int64_t repo_id, const FactInput& fact);
// Checks the kind, the related repository and every reference against `allowed` before it stores anything.
Result<RecordResult> RecordRelationship(const Context& ctx, db::Pool* pool, const logging::Logger& log,
                                        int64_t repo_id, std::span<const int64_t> allowed,
                                        const RelationshipInput& relationship);

Result<Invalidated> InvalidateMemoryOfKind(const Context& ctx, db::Execer& db, int64_t id,
                                           std::string_view kind);
Result<Invalidated> InvalidateFact(const Context& ctx, db::Execer& db, int64_t id);
Result<Invalidated> InvalidateRelationship(const Context& ctx, db::Execer& db, int64_t id);

}  // namespace qv::memory
