/*
 * Records, lists and invalidates facts and relationships, both of which are rows of repo_memories
 * told apart by memory_type, with their parts in the JSON metadata. Recording goes through
 * RepoKB::StoreMemoryWith, and the keys set there are those that the queries filter on and the
 * conversions read back. The two listings share List and order by recency, while SearchFacts goes
 * through the general memory search. Reads return an empty list on failure and put the outcome in
 * the report; writes return an error.
 */
#include "knowledge/memory/facts.h"

#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "knowledge/memory/kb.h"
#include "knowledge/memory/search.h"

namespace qv::memory {
namespace {

constexpr int64_t kDefaultRelationships = 50;

// A key without a string value reads as empty, so rows that lack the expected metadata still
// convert.
std::string MetaText(const json::Object& metadata, std::string_view key) {
  return metadata[key].AsString().value_or("");
}

// One recency listing of a kind; `filters` add their conditions after the repository and the kind.
Result<std::vector<Memory>> List(const Context& ctx, db::Pool* pool, int64_t repo_id, std::string_view kind,
                                 db::Params& params, std::vector<std::string> conditions,
                                 bool include_history, int64_t limit) {
  if (pool == nullptr) return Error("memory: no database");
  // The caller has bound its filters already, so placeholders need not rise through the text: with
  // one subject filter, the subject is parameter 1, the repository 2, the kind 3 and the limit 4.
  conditions.insert(conditions.begin(),
                    {"repo_id = " + params.Add(repo_id), "memory_type = " + params.Add(kind)});
  if (!include_history) {
    // The current rows are those that are neither superseded, archived nor invalidated; a row with
    // any one of these marks counts as history.
    conditions.emplace_back("superseded_by IS NULL AND archived_at IS NULL AND invalidated_at IS NULL");
  }
  // The id settles ties between rows created at the same moment, so that the limit cuts at the
  // same place each time.
  const std::string sql =
      fmt::format("SELECT {} FROM repo_memories WHERE {} ORDER BY created_at DESC, id DESC LIMIT {}",
                  kMemoryColumns, Join(conditions, " AND "), params.Add(limit));
  return ScanMemoryRows(TRY(pool->QueryRows(ctx, sql, params)), /*scored=*/false);
}

// The outcome of a listing into the caller's report, or into one that nobody reads.
report::Retrieval& Into(report::Retrieval* report, report::Retrieval& scratch) {
  report::Retrieval& out = report != nullptr ? *report : scratch;
  out.Recent = true;
  return out;
}

// Decodes the metadata first and then sets the fields known from the row, so that a metadata key
// of the same name cannot replace the id, repository or provenance. A decoding error is ignored,
// and the row is still listed.
Relationship MemoryRelationship(const Memory& memory, int64_t repo_id) {
  Relationship relationship;
  json::DecodeInto(json::Encode(memory.Metadata), relationship).Ignore();
  relationship.ID = memory.ID;
  relationship.RepoID = repo_id;
  relationship.Provenance = memory.Provenance;
  relationship.Lifecycle = memory.Lifecycle;
  relationship.ValidFrom = memory.CreatedAt;
  relationship.Metadata = memory.Metadata;
  return relationship;
}

// Overwrites these three states whatever the input claimed. It works on its own copy, so the
// provenance handed to the store is not touched.
RecordResult Recorded(int64_t id, memory::Provenance provenance) {
  provenance.Admission = "established";
  provenance.Verification = "unverified";
  provenance.RevisionCheck = "not_checked";
  return {.ID = id, .Provenance = std::move(provenance)};
}

// Records how a listing went: "unavailable" when it failed, else "ok" and whether the limit cut it.
bool NoteListing(const Result<std::vector<Memory>>& rows, int64_t limit, report::Retrieval& out) {
  out.Listing = rows ? "ok" : "unavailable";
  // A list as long as the limit counts as cut, since nothing shows whether more rows followed:
  // with limit 50, 50 rows set it and 49 do not.
  if (rows) out.Truncated = std::cmp_greater_equal(rows->size(), limit);
  return rows.has_value();
}

}  // namespace

// Makes spellings comparable by joining the words with single spaces in lower case: "  Depends
// ON " becomes "depends on".
std::string CanonicalPredicate(std::string_view predicate) { return ToLower(Join(Fields(predicate), " ")); }

// Reads the three parts from the metadata and the rest from the row. A memory without a repository
// gets RepoID 0.
Fact MemoryFact(const Memory& memory) {
  Fact fact{.Scores = memory.Scores,
            .Provenance = memory.Provenance,
            .ID = memory.ID,
            .RepoID = memory.RepoID.value_or(0),
            .Subject = MetaText(memory.Metadata, "subject"),
            .Predicate = MetaText(memory.Metadata, "predicate"),
            .Object = MetaText(memory.Metadata, "object"),
            .ValidFrom = memory.CreatedAt,
            .Lifecycle = memory.Lifecycle,
            .Metadata = memory.Metadata,
            .HelpfulCount = memory.HelpfulCount,
            .NotHelpfulCount = memory.NotHelpfulCount,
            .Flag = memory.Flag};
  // Only when all three parts are missing does the whole text stand in as the object; one part
  // present is enough to leave the others empty.
  if (fact.Subject.empty() && fact.Predicate.empty() && fact.Object.empty()) fact.Object = memory.Content;
  return fact;
}

// Searches with the kind fixed to "fact" and converts the hits in the order in which they came,
// scores included.
std::vector<Fact> SearchFacts(const Context& ctx, db::Pool* pool, embed::Embedder* embedder,
                              const logging::Logger& log, int64_t repo_id, std::string_view text,
                              int64_t limit, report::Retrieval* report) {
  std::vector<Fact> facts;
  for (const Memory& memory :
       SearchMemory(ctx, pool, embedder, log, repo_id, text, "fact", "", limit, report)) {
    facts.push_back(MemoryFact(memory));
  }
  return facts;
}

// Lists by recency and needs no embedder. An empty subject or predicate sets no condition, so
// leaving both empty lists the repository's latest facts. A failed query gives an empty list,
// which the report's "unavailable" tells apart from one that found nothing.
std::vector<Fact> QueryFacts(const Context& ctx, db::Pool* pool, const logging::Logger&, int64_t repo_id,
                             std::string_view subject, std::string_view predicate, bool include_history,
                             int64_t limit, report::Retrieval* report) {
  report::Retrieval scratch;
  report::Retrieval& out = Into(report, scratch);
  db::Params params;
  std::vector<std::string> conditions;
  if (!subject.empty()) {
    // Both sides pass through the same database function, so stored and requested spellings are
    // compared in one form. The value itself is bound as a parameter and not pasted into the
    // statement.
    conditions.push_back("memory_canonical_key(metadata->>'subject') = memory_canonical_key(" +
                         params.Add(subject) + ")");
  }
  if (!predicate.empty()) {
    conditions.push_back("memory_canonical_key(metadata->>'predicate') = memory_canonical_key(" +
                         params.Add(predicate) + ")");
  }
  const Result<std::vector<Memory>> rows =
      List(ctx, pool, repo_id, "fact", params, std::move(conditions), include_history, limit);
  if (!NoteListing(rows, limit, out)) return {};
  std::vector<Fact> facts;
  for (const Memory& memory : *rows) facts.push_back(MemoryFact(memory));
  return facts;
}

// Unlike QueryFacts, it compares kind and predicate exactly as written, so case and spacing count.
std::vector<Relationship> QueryRelationships(const Context& ctx, db::Pool* pool, const logging::Logger&,
                                             int64_t repo_id, const RelationshipQuery& query,
                                             report::Retrieval* report) {
  report::Retrieval scratch;
  report::Retrieval& out = Into(report, scratch);
  // Zero or a negative limit means 50. The resolved number goes to the query and to NoteListing,
  // so that the truncation flag is judged by the limit that was applied.
  const int64_t limit = query.Limit > 0 ? query.Limit : kDefaultRelationships;
  db::Params params;
  std::vector<std::string> conditions;
  if (!query.Kind.empty()) conditions.push_back("metadata->>'kind' = " + params.Add(query.Kind));
  if (!query.Predicate.empty())
    conditions.push_back("metadata->>'predicate' = " + params.Add(query.Predicate));
  // The ->> operator yields text, so the id is compared as text too: 42 is looked up as "42".
  if (query.RelatedRepoID) {
    conditions.push_back("metadata->>'related_repo_id' = " +
                         params.Add(std::to_string(*query.RelatedRepoID)));
  }
  const Result<std::vector<Memory>> rows =
      List(ctx, pool, repo_id, "relationship", params, std::move(conditions), query.IncludeHistory, limit);
  if (!NoteListing(rows, limit, out)) return {};
  std::vector<Relationship> relationships;
  for (const Memory& memory : *rows) relationships.push_back(MemoryRelationship(memory, repo_id));
  return relationships;
}

Result<RecordResult> RecordFactWith(const Context& ctx, db::Pool* pool,
                                    std::shared_ptr<embed::Embedder> embedder, const logging::Logger& log,
                                    int64_t repo_id, const FactInput& fact) {
  json::Object metadata = fact.Metadata;
  // Set after the caller's metadata is copied, so that the input's own fields win over keys of the
  // same name. MemoryFact and QueryFacts rely on these keys.
  metadata.Set("subject", fact.Subject);
  metadata.Set("predicate", fact.Predicate);
  metadata.Set("object", fact.Object);
  const RepoKB kb{.Pool = pool, .Embed = std::move(embedder), .Log = log, .RepoID = repo_id};
  // The searchable text is the three parts in a row; the trim drops the space that an empty first
  // or last part leaves.
  const int64_t id = TRY(kb.StoreMemoryWith(
      ctx, {.Content = Trim(fmt::format("{} {} {}", fact.Subject, fact.Predicate, fact.Object)),
            .Kind = "fact",
            .TaskID = fact.TaskID,
            .Metadata = std::move(metadata),
            .Topic = fact.Topic,
            .Provenance = fact.Provenance}));
  return Recorded(id, fact.Provenance);
}

// Checks everything before it writes: the kind first, which needs no database, then the related
// repository and the references against `allowed`, and last the required fields. The first check
// that fails returns its error, and nothing is stored.
Result<RecordResult> RecordRelationship(const Context& ctx, db::Pool* pool, const logging::Logger& log,
                                        int64_t repo_id, std::span<const int64_t> allowed,
                                        const RelationshipInput& relationship) {
  if (!IsOneOf(relationship.Kind, {"membership", "dependency", "ownership"})) {
    return Invalidf("invalid relationship kind");
  }
  if (pool == nullptr) return Error("memory: no database");
  if (relationship.RelatedRepoID) TRY(CheckRelatedRepo(ctx, *pool, *relationship.RelatedRepoID, allowed));
  TRY(ValidateReferenceScope(ctx, *pool, repo_id, allowed, relationship.Provenance, relationship.Evidence));

  // A related repository takes precedence over the object key: id 7 gives "repo 7" whatever the
  // key says. The object can thus be empty only when there is no such id and the key is blank.
  const std::string object = relationship.RelatedRepoID ? fmt::format("repo {}", *relationship.RelatedRepoID)
                                                        : std::string(Trim(relationship.ObjectKey));
  if (object.empty() || IsBlank(relationship.Predicate)) return Invalidf("predicate and object are required");

  json::Object metadata = relationship.Metadata;
  // QueryRelationships filters on `kind`, `predicate` and `related_repo_id` under these names, so
  // a renamed key would have to change there as well.
  metadata.Set("kind", relationship.Kind);
  metadata.Set("predicate", relationship.Predicate);
  metadata.Set("object_key", relationship.ObjectKey);
  metadata.Set("related_repo_id", relationship.RelatedRepoID);
  // Relationships are found by their words alone.
  const RepoKB kb{.Pool = pool, .Embed = std::make_shared<embed::Disabled>(), .Log = log, .RepoID = repo_id};
  const int64_t id = TRY(kb.StoreMemoryWith(
      ctx, {.Content = fmt::format("{} {} {}", relationship.Kind, relationship.Predicate, object),
            .Kind = "relationship",
            .TaskID = relationship.TaskID,
            .Metadata = std::move(metadata),
            .Provenance = relationship.Provenance}));
  return Recorded(id, relationship.Provenance);
}

// Tests the id, the kind and the missing mark in the same statement that sets it, so that of two
// callers at once one gets the row and the other none. The first invalidation's time is therefore
// kept.
Result<Invalidated> InvalidateMemoryOfKind(const Context& ctx, db::Execer& db, int64_t id,
                                           std::string_view kind) {
  const auto row = TRY((db.QueryOptional<std::tuple<std::optional<int64_t>, std::optional<int64_t>>>(
      ctx,
      "UPDATE repo_memories SET invalidated_at=NOW() WHERE id=$1 AND memory_type=$2 AND invalidated_at IS "
      "NULL "
      "RETURNING repo_id,task_id",
      id, kind)));
  // An unknown id, a row of another kind and one already invalidated look the same here, and none
  // of them is an error.
  if (!row) return Invalidated{};
  return Invalidated{.RepoID = std::get<0>(*row), .TaskID = std::get<1>(*row), .Done = true};
}

// Fixing the kind keeps the id of a relationship or a note from being invalidated as a fact.
Result<Invalidated> InvalidateFact(const Context& ctx, db::Execer& db, int64_t id) {
  return InvalidateMemoryOfKind(ctx, db, id, "fact");
}

Result<Invalidated> InvalidateRelationship(const Context& ctx, db::Execer& db, int64_t id) {
  return InvalidateMemoryOfKind(ctx, db, id, "relationship");
}

}  // namespace qv::memory
