/*
 * Serves relationship edges over HTTP. Listing and recording come in a repo form and a task form:
 * each handler settles which repository the request speaks for, then hands over to one shared
 * function for reading or one for writing. Invalidating works from the relationship's own id and
 * is held to operators. Task writes, and invalidations of rows tied to a task, also leave an event
 * on that task. The handlers share no mutable state; each works from its own copy of the
 * dependencies.
 */
#include "api/memory/relationships.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "api/memory/lanes.h"
#include "api/memory/write_errors.h"
#include "api/scope/scope.h"
#include "base/text.h"
#include "context/taskscope/taskscope.h"
#include "knowledge/memory/facts.h"
#include "knowledge/memory/redaction.h"
#include "platform/events/events.h"

namespace qv::api::memory {
namespace {

namespace knowledge = qv::memory;

struct RelationshipBody {
  knowledge::ProvenanceInput Provenance;
  std::string Kind;
  std::string Predicate;
  // Optional, so that a body naming no related repository stays distinct from one that sends 0.
  std::optional<int64_t> RelatedRepoID;
  std::string ObjectKey;
  std::string Cardinality;
  std::string Agent;
  json::Object Metadata;
  std::vector<knowledge::EvidenceRef> Evidence;

  static void Fields(auto& self, auto&& field) {
    // The provenance keys go through the same visitor as the rest, so they sit at the top level of
    // the JSON body and not in a nested object.
    knowledge::ProvenanceInput::Fields(self.Provenance, field);
    field("kind", self.Kind);
    field("predicate", self.Predicate);
    field("related_repo_id", self.RelatedRepoID);
    field("object_key", self.ObjectKey);
    field("cardinality", self.Cardinality);
    field("agent", self.Agent);
    field("metadata", self.Metadata);
    field("evidence", self.Evidence);
  }
};

// History is switched on by the exact text "true" alone; "True" or "1" leaves it off.
knowledge::RelationshipQuery QueryFrom(const Request& request) {
  knowledge::RelationshipQuery query{.Kind = request.Query("kind"),
                                     .Predicate = request.Query("predicate"),
                                     .IncludeHistory = request.Query("include_history") == "true",
                                     .Limit = scope::ClampLimit(request, 50, 200)};
  query.RelatedRepoID = ParseInt(Trim(request.Query("related_repo_id")));
  return query;
}

// An empty input still yields a count of 0 and an empty array, which the task lane uses as its
// ready-made empty answer.
json::Object Listing(const std::vector<knowledge::Relationship>& found) {
  json::Array list;
  for (const knowledge::Relationship& relationship : found) list.emplace_back(relationship);
  // Taken before the list is moved into the answer below, after which its size could not be relied
  // on.
  const auto count = static_cast<int64_t>(list.size());
  return json::Object::Ordered({{"count", count}, {"relationships", json::Value(std::move(list))}});
}

Reply ListRelationships(const Deps& deps, const Request& request, int64_t repo_id,
                        report::Retrieval& report) {
  // The query receives the report by pointer, so it has to finish before the report wraps the
  // listing.
  const auto found =
      knowledge::QueryRelationships(request.Ctx, deps.Pool, deps.Log, repo_id, QueryFrom(request), &report);
  return WriteJSON(200, report.Response(Listing(found), static_cast<int64_t>(found.size())));
}

Reply RepoRelationships(const Deps& deps, const Request& request) {
  if (deps.Pool == nullptr) return DetailErr(503, "database not configured");
  const int64_t repo_id = TRY(scope::RepoOr404(request.Ctx, deps, request));
  report::Retrieval report;
  return ListRelationships(deps, request, repo_id, report);
}

// Differs from the repo form in where the report comes from: the lane's own is passed on, so what
// resolving the task put there stays part of the answer.
Reply TaskRelationships(const Deps& deps, const Request& request) {
  if (deps.Pool == nullptr) return DetailErr(503, "database not configured");
  TaskLane lane = TRY(ResolveTaskLane(request.Ctx, deps, request, Listing({})));
  return ListRelationships(deps, request, lane.RepoID, lane.Report);
}

// Shared by both write routes. A task_id of 0 means the write came through a repository and
// belongs to no task. The ids in allowed are the repositories the writer can read, passed down for
// the check on the related repository and the evidence.
Reply Record(const Deps& deps, const Request& request, int64_t repo_id, int64_t task_id,
             std::span<const int64_t> allowed) {
  RelationshipBody body = TRY(OrDetail(BindJSON<RelationshipBody>(request), 400, "invalid json body"));
  const knowledge::Provenance provenance =
      TRY(ResolveWriteProvenance(request, body.Provenance, body.Evidence));
  // Moved out of the body, so body.Metadata must not be read from here on. The evidence is copied
  // instead, because its size is needed for the answer.
  json::Object metadata = std::move(body.Metadata);
  // A blank agent is dropped; otherwise the trimmed name is stored in the metadata under "agent".
  if (const std::string_view agent = Trim(body.Agent); !agent.empty()) metadata.Set("agent", agent);
  const Result<knowledge::RecordResult> recorded =
      knowledge::RecordRelationship(request.Ctx, deps.Pool, deps.Log, repo_id, allowed,
                                    {.Kind = body.Kind,
                                     .Predicate = body.Predicate,
                                     .RelatedRepoID = body.RelatedRepoID,
                                     .ObjectKey = body.ObjectKey,
                                     .TaskID = task_id,
                                     .Metadata = std::move(metadata),
                                     .Provenance = provenance,
                                     .Evidence = body.Evidence,
                                     .Cardinality = body.Cardinality});
  if (!recorded) return WriteRecordError(deps.Log, "record_relationship", repo_id, recorded.error());
  // Events hang on a task, so a repository write records the edge without one. This runs after the
  // error return, so a refused write emits nothing.
  if (task_id != 0) {
    // The row is redacted, and so is what the event repeats of it.
    events::EmitOn(
        request.Ctx, deps.Pool, deps.Log, task_id, 0, "relationship_recorded",
        {{"id", recorded->ID},
         {"kind", TrimLower(body.Kind)},
         {"predicate", knowledge::RedactForMemory(knowledge::CanonicalPredicate(body.Predicate)).Text},
         {"superseded", json::Value(recorded->Superseded)}});
  }
  // The answer quotes the provenance that came back with the record, not the one resolved from the
  // request, so the caller sees what was kept.
  const knowledge::Provenance& stored = recorded->Provenance;
  return WriteJSON(
      200, json::Object::Ordered({{"ok", true},
                                  {"id", recorded->ID},
                                  {"repo_id", repo_id},
                                  {"cardinality", recorded->Cardinality},
                                  {"single_valued", recorded->SingleValued},
                                  {"superseded", json::Value(recorded->Superseded)},
                                  {"superseded_count", static_cast<int64_t>(recorded->Superseded.size())},
                                  {"source_kind", stored.SourceKind},
                                  {"verification", stored.Verification},
                                  {"scope", stored.Scope},
                                  {"evidence_count", static_cast<int64_t>(body.Evidence.size())}}));
}

Reply RepoRecord(const Deps& deps, const Request& request) {
  if (deps.Pool == nullptr) return DetailErr(503, "database not configured");
  const int64_t repo_id = TRY(scope::RepoOr404(request.Ctx, deps, request));
  // No task is involved, so the readable repositories are worked out from the repository id alone.
  const taskscope::Scope reach = taskscope::Resolve(request.Ctx, deps.Pool, deps.Log, {.RepoID = repo_id});
  return Record(deps, request, repo_id, 0, reach.ReadableIDs());
}

// The edge is written to the task's primary repository; the other readable ones only widen what it
// may refer to.
Reply TaskRecord(const Deps& deps, const Request& request) {
  if (deps.Pool == nullptr) return DetailErr(503, "database not configured");
  const std::string key = request.PathValue("task_key");
  const scope::ScopedTask task = TRY(scope::ScopeTask(request.Ctx, deps, key));
  // An id of 0 marks a task without a primary repository, which leaves nowhere to store the edge.
  if (task.Scope.PrimaryRepoID == 0) return scope::MemoryScopeError(key);
  return Record(deps, request, task.Scope.PrimaryRepoID, task.ID, task.Scope.ReadableIDs());
}

Reply InvalidateRelationship(const Deps& deps, const Request& request) {
  // The route is registered as open, so this check is what limits it to operators. It comes before
  // the database check: a caller without the token gets 401 even when no database is configured.
  if (!scope::MemoryOperator(request)) return DetailErr(401, "operator authentication required");
  if (deps.Pool == nullptr) return DetailErr(503, "database not configured");
  const int64_t id = TRY(scope::PathInteger(request, "id"));
  const Result<knowledge::Invalidated> done = knowledge::InvalidateRelationship(request.Ctx, *deps.Pool, id);
  if (!done) return DetailErr(500, "failed to invalidate relationship");
  // One answer covers an unknown id and a repeated call, so invalidating the same relationship
  // twice gives 200 and then 404.
  if (!done->Done) return DetailErr(404, "relationship {} not found or already invalidated", id);
  if (done->TaskID) {
    events::EmitOn(request.Ctx, deps.Pool, deps.Log, *done->TaskID, 0, "relationship_invalidated",
                   {{"id", id}});
  }
  json::Object answer = json::Object::Ordered({{"ok", true}, {"id", id}, {"invalidated", true}});
  if (done->RepoID) answer.Set("repo_id", *done->RepoID);
  return WriteJSON(200, answer);
}

}  // namespace

// Each bind_front stores a copy of deps in its handler, so changes made to the caller's object
// after registration do not reach these routes. The longer and shorter paths for the same action
// share one handler.
void RegisterRelationships(Router& router, const Deps& deps) {
  router.Handle("GET /internal/repos/{repo_id}/memory/relationships", Access::kOpen,
                std::bind_front(RepoRelationships, deps));
  router.Handle("POST /internal/repos/{repo_id}/memory/relationships", Access::kOpen,
                std::bind_front(RepoRecord, deps));
  router.Handle("GET /internal/repos/{repo_id}/relationships", Access::kOpen,
                std::bind_front(RepoRelationships, deps));
  router.Handle("POST /internal/repos/{repo_id}/relationships", Access::kOpen,
                std::bind_front(RepoRecord, deps));
  router.Handle("GET /internal/tasks/{task_key}/memory/relationships", Access::kOpen,
                std::bind_front(TaskRelationships, deps));
  router.Handle("POST /internal/tasks/{task_key}/memory/relationships", Access::kOpen,
                std::bind_front(TaskRecord, deps));
  router.Handle("POST /internal/tasks/{task_key}/relationships", Access::kOpen,
                std::bind_front(TaskRecord, deps));
  router.Handle("POST /internal/relationships/{id}/invalidate", Access::kOpen,
                std::bind_front(InvalidateRelationship, deps));
}

}  // namespace qv::api::memory
