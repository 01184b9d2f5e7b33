/*
 * Serves the decision routes: listing open decisions, resolving one, raising a gate for a task,
 * and recording a decision as repository memory. The handlers are free functions that Register
 * binds to copies of the dependencies and, for the first three, of the Gate, whose callbacks do
 * the work once the request has been checked. Both recording routes find their repository first
 * and then share Record, which parses the body, resolves provenance, authorizes references and
 * stores, in that order. A refusal at one step returns at once, so the later steps do not run.
 */
#include "api/decisions/routes.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "api/decisions/gate.h"
#include "api/memory/write_errors.h"
#include "api/scope/scope.h"
#include "base/text.h"
#include "knowledge/memory/kb.h"
#include "platform/events/events.h"
#include "vault/secret_scan.h"

namespace qv::api::decisions {
namespace {

namespace kb = qv::memory;

// Measured on the masked text: an action of 3000 plain letters reaches the gate as its first 2000.
constexpr size_t kMaxAction = 2000;

// The plain-text answers of this group: {"error": text} as the body's text.
Error Plain(int status, std::string_view text) {
  return httpapi::Refuse(httpapi::PlainError(status, json::Encode(json::Object{{"error", text}})));
}

// Masked before it is cut, so that a secret across the cut cannot show in part.
std::string MaskedAction(std::string_view action) {
  return std::string(Cap(vault::RedactSecrets(action).Text, kMaxAction));
}

// Shared by the two handlers that act on a gate. List answers with an empty array instead, so an
// inbox can be read without one.
Error NoGate() { return DetailErr(503, "the side-effect gate is not available in this worker"); }

struct ResolveBody {
  std::string Decision;
  std::string Comment;
  // Empty when the field is absent, which lets the gate tell "no edit" from an edit to an empty
  // object.
  std::optional<json::Object> EditedPayload;

  // The type of self is deduced, so one list of JSON names serves const and mutable bodies.
  static void Fields(auto& self, auto&& field) {
    field("decision", self.Decision);
    field("comment", self.Comment);
    field("edited_payload", self.EditedPayload);
  }
};

struct GateBody {
  std::string Action;
  std::optional<json::Object> Payload;

  static void Fields(auto& self, auto&& field) {
    field("action", self.Action);
    field("payload", self.Payload);
  }
};

struct DecisionBody {
  kb::ProvenanceInput Provenance;
  std::vector<kb::EvidenceRef> Evidence;
  std::string Problem;
  std::string Choice;
  std::string Reasoning;
  std::vector<std::string> Alternatives;
  std::string Outcome;
  std::string Context;
  std::string Agent;
  std::optional<json::Object> Metadata;
  std::optional<std::string> Topic;

  static void Fields(auto& self, auto&& field) {
    // Passes the same visitor on, so the provenance fields sit beside the others at the top level
    // of the JSON: {"choice": "y", "source_kind": "..."}, with no nested object.
    kb::ProvenanceInput::Fields(self.Provenance, field);
    field("evidence", self.Evidence);
    field("problem", self.Problem);
    field("choice", self.Choice);
    field("reasoning", self.Reasoning);
    field("alternatives", self.Alternatives);
    field("outcome", self.Outcome);
    field("context", self.Context);
    field("agent", self.Agent);
    field("metadata", self.Metadata);
    field("topic", self.Topic);
  }
};

// The body's fields over its own metadata.
json::Object DecisionMeta(const DecisionBody& body) {
  // Works on a copy, so the parsed body keeps its metadata as sent.
  json::Object meta = body.Metadata.value_or(json::Object{});
  for (const auto& [key, value] : {std::pair<std::string_view, const std::string&>{"choice", body.Choice},
                                   {"reasoning", body.Reasoning},
                                   {"outcome", body.Outcome},
                                   {"context", body.Context}}) {
    // A field replaces the same key of the metadata only when it holds text. Metadata {"choice":
    // "x"} with choice "y" gives "y", while an empty choice leaves "x" in place.
    if (!value.empty()) meta.Set(key, value);
  }
  if (!body.Alternatives.empty()) meta.Set("alternatives", body.Alternatives);
  // Trimmed before the test, so an agent of two spaces adds no key and " bot " is stored as "bot".
  if (const std::string_view agent = Trim(body.Agent); !agent.empty()) meta.Set("agent", std::string(agent));
  return meta;
}

Reply List(const Deps& deps, const Gate& gate, const Request& request) {
  // A worker without a database or a list callback reports an empty inbox with status 200, not an
  // error.
  if (deps.Pool == nullptr || !gate.ListOpenDecisions) {
    return WriteJSON(200, json::Object{{"decisions", json::Array{}}});
  }
  // Without a usable number the limit is 50, and it is held between 1 and 500: 0 becomes 1, 10000
  // becomes 500, "abc" becomes 50.
  const int64_t limit = scope::ClampLimit(request, 50, 500);
  const Result<std::vector<OpenDecision>> open = gate.ListOpenDecisions(request.Ctx, *deps.Pool, limit);
  if (!open) {
    deps.Log.Error("failed to list open decisions", {{"err", open.error()}});
    return Plain(500, "failed to list decisions");
  }
  return WriteJSON(200, json::Object{{"decisions", *open}});
}

// Pool, id and body are checked before the gate callback, so a malformed request gets its 400 even
// where no gate is bound. The verdict is not checked here but goes to the gate as sent.
Reply Resolve(const Deps& deps, const Gate& gate, const Request& request) {
  if (deps.Pool == nullptr) return Plain(503, "database not configured");
  const std::optional<int64_t> id = request.PathInt("id");
  if (!id) return Plain(400, "invalid decision id");
  const Result<ResolveBody> body = BindJSON<ResolveBody>(request, 8 << 20);
  // Has to come before the general test, which would report an oversized body as 400. The limit, 8
  // << 20, is 8,388,608 bytes.
  if (body.Is(httpapi::kErrRequestTooLarge)) return Plain(413, body.error().Message());
  if (!body) return Plain(400, "invalid json body");
  if (!gate.ResolveDecision) return NoGate();
  const Result<json::Object> answer = gate.ResolveDecision(request.Ctx, *deps.Pool, *id, body->Decision,
                                                           body->Comment, body->EditedPayload, "operator");
  // Only a failed call is a 500, with the gate's own message. A gate that declines by returning an
  // object such as {"ok": false, "reason": "..."} is answered with 200.
  if (!answer) {
    deps.Log.Error("failed to resolve decision", {{"id", *id}, {"err", answer.error()}});
    return Plain(500, answer.error().Message());
  }
  return WriteJSON(200, *answer);
}

Reply RaiseTaskGate(const Deps& deps, const Gate& gate, const Request& request) {
  if (deps.Pool == nullptr) return DetailErr(503, "database not configured");
  const GateBody body = TRY(OrDetail(BindJSON<GateBody>(request, 8 << 20), 400, "invalid json body"));
  // A view into body, which must stay alive and unchanged until MaskedAction has built its own
  // string.
  const std::string_view action = Trim(body.Action);
  if (action.empty()) return DetailErr(422, "action is required");
  const std::string task_key = request.PathValue("task_key");
  // Looked up before the gate callback is tested, so an unknown key is a 404 with or without a
  // gate. The gate needs both the row id found here and the key.
  const scope::Task task = TRY(scope::TaskByKey(request.Ctx, deps, task_key));
  if (!gate.RaiseGate) return NoGate();
  const Result<GateResult> raised =
      gate.RaiseGate(request.Ctx, *deps.Pool, task.ID, task_key, MaskedAction(action),
                     body.Payload.value_or(json::Object{}), std::nullopt);
  if (!raised) {
    deps.Log.Error("failed to raise gate", {{"task", task_key}, {"err", raised.error()}});
    return DetailErr(500, "failed to raise the gate");
  }
  return WriteJSON(200, *raised);
}

// Where a decision is recorded. Record hands both ids to the authorization and to the store.
struct Target {
  int64_t RepoID = 0;
  int64_t TaskID = 0;  // 0 on the repository route.
};

// Stores the decision as a memory of the repository, with the checks of every memory write.
Result<std::pair<int64_t, std::string>> Record(const Deps& deps, const Request& request,
                                               const Target& target) {
  Result<DecisionBody> parsed = BindJSON<DecisionBody>(request, 8 << 20);
  if (parsed.Is(httpapi::kErrRequestTooLarge)) return Plain(413, parsed.error().Message());
  if (!parsed) return Plain(400, "invalid json");
  DecisionBody& body = *parsed;
  json::Object meta = DecisionMeta(body);
  // The choice stands in only for a problem of zero length. A problem of two spaces is still taken
  // as the content and then refused as blank, even when a choice was sent.
  const std::string content = body.Problem.empty() ? body.Choice : body.Problem;
  if (IsBlank(content)) return DetailErr(422, "problem or choice is required");

  // This call and the next can refuse, and both come before the store, so a refused request leaves
  // no memory behind. Claiming operator_asserted without a token ends here with 401.
  const kb::Provenance provenance =
      TRY(api::memory::ResolveWriteProvenance(request, body.Provenance, body.Evidence));
  TRY(api::memory::AuthorizeMemoryReferences(request.Ctx, deps, request, target.RepoID, target.TaskID,
                                             provenance, body.Evidence));
  const kb::RepoKB store{.Pool = deps.Pool, .Embed = deps.Embedder, .Log = deps.Log, .RepoID = target.RepoID};
  const Result<int64_t> id = store.StoreMemoryWith(request.Ctx, {.Content = content,
                                                                 .Kind = "decision",
                                                                 .TaskID = target.TaskID,
                                                                 .Metadata = std::move(meta),
                                                                 .Topic = body.Topic,
                                                                 .Provenance = provenance,
                                                                 .Evidence = body.Evidence});
  if (!id) return api::memory::WriteRecordError(deps.Log, "store decision", target.RepoID, id.error());
  // Compares the resolved kind, not the text of the request, so "Operator_Asserted" also gives
  // "established". Other kinds give "review_required".
  const std::string admission =
      provenance.SourceKind == "operator_asserted" ? "established" : "review_required";
  // Comes after the store because the event carries the new id. The repository route has no task
  // to attach an event to.
  if (target.TaskID != 0) {
    events::EmitOn(request.Ctx, deps.Pool, deps.Log, target.TaskID, 0, "decision_recorded",
                   json::Object{{"id", *id}, {"choice", body.Choice}});
  }
  return std::pair{*id, admission};
}

Reply RecordTask(const Deps& deps, const Request& request) {
  if (deps.Pool == nullptr) return Plain(503, "database not configured");
  const std::string task_key = request.PathValue("task_key");
  const scope::TaskRepo task = TRY(scope::TaskRepoOr400(request.Ctx, deps, task_key));
  const auto [id, admission] = TRY(Record(deps, request, {.RepoID = task.RepoID, .TaskID = task.TaskID}));
  return WriteJSON(200, json::Object{{"ok", true},
                                     {"admission", admission},
                                     {"id", id},
                                     {"task_key", task_key},
                                     {"repo_id", task.RepoID}});
}

Reply RecordRepo(const Deps& deps, const Request& request) {
  if (deps.Pool == nullptr) return Plain(503, "database not configured");
  const int64_t repo_id = TRY(scope::RepoOr404(request.Ctx, deps, request));
  // TaskID keeps its default of 0, so this route emits no event.
  const auto [id, admission] = TRY(Record(deps, request, {.RepoID = repo_id}));
  return WriteJSON(200,
                   json::Object{{"ok", true}, {"admission", admission}, {"id", id}, {"repo_id", repo_id}});
}

}  // namespace

void Register(Router& router, const Deps& deps) {
  // Copied once, at registration: a gate put into deps later does not reach these routes. Without
  // one, an empty Gate is bound, and the handlers test each callback before calling it.
  const Gate gate = deps.DecisionGate ? *deps.DecisionGate : Gate{};
  router.Handle("GET /internal/decisions", Access::kOpen, std::bind_front(List, deps, gate));
  router.Handle("POST /internal/decisions/{id}/resolve", Access::kLiveToken,
                std::bind_front(Resolve, deps, gate));
  router.Handle("POST /internal/tasks/{task_key}/gate", Access::kOpen,
                std::bind_front(RaiseTaskGate, deps, gate));
  // Registers each recording route under two paths. The doubled braces come out of fmt as single
  // ones, so "/memory" gives "POST /internal/tasks/{task_key}/memory/decisions".
  for (const char* prefix : {"", "/memory"}) {
    router.Handle(fmt::format("POST /internal/tasks/{{task_key}}{}/decisions", prefix), Access::kOpen,
                  std::bind_front(RecordTask, deps));
    router.Handle(fmt::format("POST /internal/repos/{{repo_id}}{}/decisions", prefix), Access::kOpen,
                  std::bind_front(RecordRepo, deps));
  }
}

}  // namespace qv::api::decisions
