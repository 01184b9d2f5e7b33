/*
 * Serves the routes that store notes and facts, take feedback and invalidate facts. For all but
 * invalidation, an adapter first turns the path into a repository id and a task id, with 0 for no
 * task, and then calls the shared handler, so both kinds of caller run the same code. Notes and
 * facts are validated, given provenance and authorized before they are stored; the event and the
 * answer follow only after the store has succeeded. Invalidation starts from a fact id instead,
 * and does its own operator and database checks.
 */
#include "api/memory/writes.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "api/memory/write_errors.h"
#include "api/scope/scope.h"
#include "base/text.h"
#include "knowledge/memkind/memkind.h"
#include "knowledge/memory/facts.h"
#include "knowledge/memory/kb.h"
#include "knowledge/memory/lessons.h"
#include "knowledge/memory/redaction.h"
#include "platform/events/events.h"

namespace qv::api::memory {
namespace {

namespace knowledge = qv::memory;

// The JSON body of a note. The provenance fields lie flat beside "content" and "kind" rather than
// in an object of their own, because Fields hands the same visitor to ProvenanceInput first.
struct RememberBody {
  knowledge::ProvenanceInput Provenance;
  std::string Content;
  std::string Kind;
  std::optional<std::string> Topic;
  std::string Agent;
  json::Object Metadata;
  std::vector<knowledge::EvidenceRef> Evidence;

  static void Fields(auto& self, auto&& field) {
    knowledge::ProvenanceInput::Fields(self.Provenance, field);
    field("content", self.Content);
    field("kind", self.Kind);
    field("topic", self.Topic);
    field("agent", self.Agent);
    field("metadata", self.Metadata);
    field("evidence", self.Evidence);
  }
};

// The JSON body of a fact, with the provenance fields flat in it as for a note. Subject, predicate
// and object are required, which RecordFact checks after trimming.
struct FactBody {
  knowledge::ProvenanceInput Provenance;
  std::string Subject;
  std::string Predicate;
  std::string Object;
  std::optional<std::string> Topic;
  // A body that names no confidence leaves 0, which passes the range check and is handed on as 0.
  double Confidence = 0;
  std::string Agent;
  json::Object Metadata;
  std::vector<knowledge::EvidenceRef> Evidence;
  std::string Cardinality;

  static void Fields(auto& self, auto&& field) {
    knowledge::ProvenanceInput::Fields(self.Provenance, field);
    field("subject", self.Subject);
    field("predicate", self.Predicate);
    field("object", self.Object);
    field("topic", self.Topic);
    field("confidence", self.Confidence);
    field("agent", self.Agent);
    field("metadata", self.Metadata);
    field("evidence", self.Evidence);
    field("cardinality", self.Cardinality);
  }
};

// The JSON body of feedback. Both ids are optional so that Feedback can tell an id that was not
// given from one that was, whatever its number.
struct FeedbackBody {
  std::optional<int64_t> MemoryID;
  std::optional<int64_t> FactID;
  std::string Signal;
  std::string Reason;

  static void Fields(auto& self, auto&& field) {
    field("memory_id", self.MemoryID);
    field("fact_id", self.FactID);
    field("signal", self.Signal);
    field("reason", self.Reason);
  }
};

// Whatever goes wrong in binding, the caller gets the same 400 without the parser's reason. The
// handlers wrap this in TRY, so a bad body ends the request before any of its fields is looked at.
template <class Body>
Result<Body> ReadBody(const Request& request) {
  return OrDetail(BindJSON<Body>(request), 400, "invalid json body");
}

// A blank agent changes nothing, so an "agent" key that the writer put into the metadata itself
// stays as it was.
void SetAgent(json::Object& metadata, std::string_view agent) {
  if (const std::string_view trimmed = Trim(agent); !trimmed.empty()) metadata.Set("agent", trimmed);
}

// Translates the 0 that means "no task" among these handlers into an empty optional, so that an
// event is not filed under a task numbered 0.
std::optional<int64_t> TaskOrNone(int64_t task_id) {
  return task_id != 0 ? std::optional(task_id) : std::nullopt;
}

// Stores a note and answers with its id and provenance. Each refusal comes before the store call,
// so a refused note leaves no row and no event.
Reply Remember(const Deps& deps, const Request& request, int64_t repo_id, int64_t task_id) {
  RememberBody body = TRY(ReadBody<RememberBody>(request));
  // The trimmed text is what gets checked, stored and counted: "  hi  " is stored as "hi", and a
  // body of blanks is refused as empty.
  const std::string content = std::string(Trim(body.Content));
  if (content.empty()) return DetailErr(422, "content is required");
  // From here on the kind that NoteKind returns is used for the row, the event and the answer; the
  // writer's own spelling appears only in the refusal.
  const std::optional<std::string> kind = memkind::NoteKind(body.Kind);
  if (!kind) {
    return DetailErr(
        422, "kind {} is not a writable memory kind (note, experience, insight, gotcha, decision, pattern)",
        Quoted(body.Kind));
  }
  // Resolving must come first, since the authorization takes the resolved provenance and not the
  // writer's input.
  const knowledge::Provenance provenance =
      TRY(ResolveWriteProvenance(request, body.Provenance, body.Evidence));
  TRY(AuthorizeMemoryReferences(request.Ctx, deps, request, repo_id, task_id, provenance, body.Evidence));

  // The metadata is moved out of the body and must not be read there again; topic and evidence
  // stay in place, as they are still needed below.
  json::Object metadata = std::move(body.Metadata);
  SetAgent(metadata, body.Agent);
  // A "source" that the writer gave is kept; only a missing one is filled in from the kind of
  // route.
  if (!metadata.Has("source")) metadata.Set("source", task_id != 0 ? "task" : "console");
  const knowledge::RepoKB kb{.Pool = deps.Pool, .Embed = deps.Embedder, .Log = deps.Log, .RepoID = repo_id};
  const Result<int64_t> id = kb.StoreMemoryWith(request.Ctx, {.Content = content,
                                                              .Kind = *kind,
                                                              .TaskID = task_id,
                                                              .Metadata = std::move(metadata),
                                                              .Topic = body.Topic,
                                                              .Provenance = provenance,
                                                              .Evidence = body.Evidence});
  if (!id) return WriteRecordError(deps.Log, "store memory", repo_id, id.error());

  // StoreMemoryWith returns just an id, so the states to report are set here on a copy. RecordFact
  // has no such step, because its store call returns the provenance. A change to the states a new
  // note starts with has to be repeated in these lines.
  knowledge::Provenance stored = provenance;
  stored.Admission = "established";
  stored.Verification = "unverified";
  stored.RevisionCheck = "not_checked";
  const auto evidence_count = static_cast<int64_t>(body.Evidence.size());
  // A note from the console belongs to no task and emits no event. "chars" is the size of the
  // string in bytes, so an "é" in UTF-8 counts as 2.
  if (task_id != 0) {
    events::EmitOn(request.Ctx, deps.Pool, deps.Log, task_id, 0, "memory_remembered",
                   {{"id", *id},
                    {"kind", *kind},
                    {"chars", static_cast<int64_t>(content.size())},
                    {"source_kind", stored.SourceKind},
                    {"verification", stored.Verification},
                    {"evidence", evidence_count}});
  }
  return WriteJSON(200, json::Object::Ordered({{"ok", true},
                                               {"id", *id},
                                               {"kind", *kind},
                                               {"repo_id", repo_id},
                                               {"scope", stored.Scope},
                                               {"source_kind", stored.SourceKind},
                                               {"verification", stored.Verification},
                                               {"admission", stored.Admission},
                                               {"revision_check", stored.RevisionCheck},
                                               {"evidence_count", evidence_count}}));
}

// Records a fact in the same order as Remember: validate, resolve, authorize, store, emit, answer.
// The store call also reports which facts the new one superseded and the cardinality it settled
// on, and the answer repeats these instead of the writer's input.
Reply RecordFact(const Deps& deps, const Request& request, int64_t repo_id, int64_t task_id) {
  FactBody body = TRY(ReadBody<FactBody>(request));
  const std::string subject = std::string(Trim(body.Subject));
  const std::string predicate = std::string(Trim(body.Predicate));
  const std::string object = std::string(Trim(body.Object));
  // Tested after trimming, so a predicate of blanks is refused like a missing one.
  if (subject.empty() || predicate.empty() || object.empty()) {
    return DetailErr(422, "subject, predicate and object are all required");
  }
  // Both ends are allowed: 0 and 1 pass, while 1.01 and -0.1 are refused.
  if (body.Confidence < 0 || body.Confidence > 1) return DetailErr(422, "confidence must be between 0 and 1");
  const knowledge::Provenance provenance =
      TRY(ResolveWriteProvenance(request, body.Provenance, body.Evidence));
  TRY(AuthorizeMemoryReferences(request.Ctx, deps, request, repo_id, task_id, provenance, body.Evidence));

  json::Object metadata = std::move(body.Metadata);
  SetAgent(metadata, body.Agent);
  const auto evidence_count = static_cast<int64_t>(body.Evidence.size());
  const Result<knowledge::RecordResult> recorded =
      knowledge::RecordFactWith(request.Ctx, deps.Pool, deps.Embedder, deps.Log, repo_id,
                                {.Subject = subject,
                                 .Predicate = predicate,
                                 .Object = object,
                                 .Topic = body.Topic,
                                 .Confidence = body.Confidence,
                                 .TaskID = task_id,
                                 .Metadata = std::move(metadata),
                                 .Provenance = provenance,
                                 .Evidence = body.Evidence,
                                 .Cardinality = body.Cardinality});
  if (!recorded) return WriteRecordError(deps.Log, "record fact", repo_id, recorded.error());
  // A reference into `recorded`, which must therefore outlive the event and the answer below.
  const knowledge::Provenance& stored = recorded->Provenance;
  if (task_id != 0) {
    // The row is redacted, and so is what the event repeats of it.
    events::EmitOn(request.Ctx, deps.Pool, deps.Log, task_id, 0, "fact_recorded",
                   {{"id", recorded->ID},
                    {"subject", knowledge::RedactForMemory(subject).Text},
                    {"predicate", knowledge::RedactForMemory(predicate).Text},
                    {"superseded", json::Value(recorded->Superseded)},
                    {"cardinality", recorded->Cardinality},
                    {"source_kind", stored.SourceKind},
                    {"verification", stored.Verification}});
  }
  // The count is derived from the list: if facts 4 and 9 were superseded, "superseded" holds both
  // ids and "superseded_count" is 2.
  return WriteJSON(
      200, json::Object::Ordered({{"ok", true},
                                  {"id", recorded->ID},
                                  {"repo_id", repo_id},
                                  {"superseded", json::Value(recorded->Superseded)},
                                  {"superseded_count", static_cast<int64_t>(recorded->Superseded.size())},
                                  {"cardinality", recorded->Cardinality},
                                  {"single_valued", recorded->SingleValued},
                                  {"scope", stored.Scope},
                                  {"source_kind", stored.SourceKind},
                                  {"verification", stored.Verification},
                                  {"admission", stored.Admission},
                                  {"revision_check", stored.RevisionCheck},
                                  {"evidence_count", evidence_count}}));
}

// Invalidates a fact by its id alone, with no repository or task in the path. The route is
// registered as open and bypasses the adapters, so the operator check and the database check have
// to stand here, ahead of the use of the pool.
Reply InvalidateFact(const Deps& deps, const Request& request) {
  if (!scope::MemoryOperator(request)) return DetailErr(401, "operator authentication required");
  if (deps.Pool == nullptr) return DetailErr(503, "database not configured");
  const int64_t id = TRY(scope::PathInteger(request, "id"));
  const Result<knowledge::Invalidated> done = knowledge::InvalidateFact(request.Ctx, *deps.Pool, id);
  if (!done) return DetailErr(500, "failed to invalidate fact");
  // The call succeeded but changed nothing. An unknown id and a fact invalidated earlier get the
  // same 404, so repeating a successful request does not give 200 again.
  if (!done->Done) return DetailErr(404, "fact {} not found or already invalidated", id);
  // The task comes from the fact itself, as the request names none; a fact without one is
  // invalidated with no event. Likewise "repo_id" joins the answer only if the fact has a
  // repository.
  if (done->TaskID)
    events::EmitOn(request.Ctx, deps.Pool, deps.Log, *done->TaskID, 0, "fact_invalidated", {{"id", id}});
  json::Object answer = json::Object::Ordered({{"ok", true}, {"id", id}, {"invalidated", true}});
  if (done->RepoID) answer.Set("repo_id", *done->RepoID);
  return WriteJSON(200, answer);
}

// Records a signal on one note or one fact of the repository. Unlike the two store handlers it
// emits its event for console requests too, then without a task.
Reply Feedback(const Deps& deps, const Request& request, int64_t repo_id, int64_t task_id) {
  const FeedbackBody body = TRY(ReadBody<FeedbackBody>(request));
  // Equal means both or neither: with two ids it is true == true, with none false == false, and
  // each is refused. Past this line exactly one id is set.
  if (body.MemoryID.has_value() == body.FactID.has_value()) {
    return DetailErr(422, "give exactly one of memory_id or fact_id");
  }
  // Matched after trimming and lowering, so " Helpful " counts as "helpful", and that form is also
  // what is recorded and answered.
  const std::string signal = TrimLower(body.Signal);
  if (!memkind::FeedbackSignals().contains(signal)) {
    return DetailErr(422, "signal must be one of: helpful, not_helpful, stale, wrong");
  }
  // With memory_id 7 and no fact_id the inner value_or yields 7 and the outer one passes it on.
  // The final 0 is never used, thanks to the check above. Since the number alone no longer says
  // which kind it is, the call below is told by a separate flag.
  const int64_t id = body.FactID.value_or(body.MemoryID.value_or(0));
  const Result<knowledge::FeedbackResult> result = knowledge::RecordFeedback(
      request.Ctx, *deps.Pool, repo_id, id, body.FactID.has_value(), signal, body.Reason);
  if (!result) {
    // Only an id that is not found is the writer's mistake; any other failure is logged with its
    // cause and answered with a general 500.
    if (result.error().Is(knowledge::kErrMemoryNotFound)) {
      return DetailErr(404, "memory {} not found in repo {}", id, repo_id);
    }
    deps.Log.Error("memory feedback failed", {{"repo", repo_id}, {"err", result.error()}});
    return DetailErr(500, "failed to record memory feedback");
  }
  events::EmitOn(request.Ctx, deps.Pool, deps.Log, TaskOrNone(task_id), 0, "memory_feedback",
                 {{"id", id}, {"repo_id", repo_id}, {"signal", signal}});
  return WriteJSON(
      200, json::Object::Ordered(
               {{"ok", true}, {"repo_id", repo_id}, {"signal", signal}, {"memory", json::Value(*result)}}));
}

using Write = Reply (*)(const Deps&, const Request&, int64_t repo_id, int64_t task_id);

// A write of an agent, into its task's repository.
Reply ByTask(const Deps& deps, const Request& request, Write write) {
  // Repository and task come from one lookup, so a handler gets a pair that belongs together. If
  // the lookup fails, its refusal is the answer and the handler does not run.
  const scope::TaskRepo task = TRY(scope::TaskRepoOr400(request.Ctx, deps, request.PathValue("task_key")));
  return write(deps, request, task.RepoID, task.TaskID);
}

// A write of the operator's console, into the repository of the path.
Reply ByRepo(const Deps& deps, const Request& request, Write write) {
  if (deps.Pool == nullptr) return DetailErr(503, "database not configured");
  const int64_t repo_id = TRY(scope::RepoOr404(request.Ctx, deps, request));
  // The 0 marks a write without a task. It limits the references to the scope of the repository,
  // makes "console" the default source of a note, and keeps Remember and RecordFact from emitting
  // events.
  return write(deps, request, repo_id, 0);
}

}  // namespace

void RegisterWrites(Router& router, const Deps& deps) {
  // The handlers run long after this function has returned, so both the outer and the inner lambda
  // hold `deps` by value; a captured reference would dangle. The function pointer `write` is
  // copied along with it.
  const auto task = [deps](Write write) {
    return [deps, write](const Request& request) { return ByTask(deps, request, write); };
  };
  const auto repo = [deps](Write write) {
    return [deps, write](const Request& request) { return ByRepo(deps, request, write); };
  };
  // Notes and facts can each be written under two paths for a task and two for a repository. The
  // paired paths share one handler, so they cannot drift apart in behavior.
  router.Handle("POST /internal/tasks/{task_key}/memory/remember", Access::kOpen, task(Remember));
  router.Handle("POST /internal/tasks/{task_key}/memory/save", Access::kOpen, task(Remember));
  router.Handle("POST /internal/repos/{repo_id}/memory/save", Access::kOpen, repo(Remember));
  router.Handle("POST /internal/repos/{repo_id}/memory/remember", Access::kOpen, repo(Remember));
  router.Handle("POST /internal/tasks/{task_key}/facts", Access::kOpen, task(RecordFact));
  router.Handle("POST /internal/tasks/{task_key}/memory/facts", Access::kOpen, task(RecordFact));
  router.Handle("POST /internal/repos/{repo_id}/facts", Access::kOpen, repo(RecordFact));
  router.Handle("POST /internal/repos/{repo_id}/memory/facts", Access::kOpen, repo(RecordFact));
  // Bound directly, since the path holds a fact id that neither adapter could turn into a
  // repository; bind_front keeps its own copy of `deps`.
  router.Handle("POST /internal/facts/{id}/invalidate", Access::kOpen, std::bind_front(InvalidateFact, deps));
  router.Handle("POST /internal/tasks/{task_key}/memory/feedback", Access::kOpen, task(Feedback));
  router.Handle("POST /internal/repos/{repo_id}/memory/feedback", Access::kOpen, repo(Feedback));
}

}  // namespace qv::api::memory
