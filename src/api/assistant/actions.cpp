#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "api/assistant/routes.h"
#include "assistant/actions/decide.h"
#include "assistant/actions/params.h"
#include "assistant/actions/store.h"
#include "assistant/chat/sessions.h"
#include "base/text.h"
#include "platform/httpapi/event_stream.h"

namespace qv::api::assistant {
namespace {

constexpr size_t kDecisionEvents = 256;
constexpr std::string_view kInstruction =
    "Proposal recorded. STOP NOW and end your turn — nothing has run. The user decides, and you will be "
    "resumed "
    "with the outcome.";

struct ProposeBody {
  std::string SessionID;
  std::string Kind;
  std::string Summary;
  std::optional<json::Object> Params;

  static void Fields(auto& self, auto&& field) {
    field("session_id", self.SessionID);
    field("kind", self.Kind);
    field("summary", self.Summary);
    field("params", self.Params);
  }
};

struct DecideBody {
  std::string Decision;
  std::optional<bool> FollowUp;
  std::optional<json::Object> Params;

  static void Fields(auto& self, auto&& field) {
    field("decision", self.Decision);
    field("follow_up", self.FollowUp);
    field("params", self.Params);
  }
};

Reply Propose(const Deps& deps, const Request& request) {
  const Result<ProposeBody> body = OrDetail(BindJSON<ProposeBody>(request), 422, "invalid body: {}");
  if (!body) return body.error();
  const std::string session(Trim(body->SessionID));
  const std::string kind(Trim(body->Kind));
  if (session.empty()) return DetailErr(400, "propose_action works only inside an Ask Agent session");
  const std::optional<std::string_view> risk = actions::Risk(kind);
  if (!risk) {
    return DetailErr(400, fmt::format("unknown action kind {} — this worker executes {}",
                                      actions::ShortQuoted(kind), Join(actions::Kinds(), ", ")));
  }
  const json::Object params = body->Params.value_or(json::Object{});
  if (Status valid = actions::ValidateAction(request.Ctx, deps.Pool, kind, params); !valid) {
    return DetailErr(400, valid.error().Message());
  }
  const std::string summary = IsBlank(body->Summary) ? kind : std::string(Trim(body->Summary));
  const std::string id = actions::ProcessStore().Add({.SessionID = session,
                                                      .Kind = kind,
                                                      .Summary = summary,
                                                      .Parameters = params,
                                                      .Risk = std::string(*risk)});
  const bool delivered = chat::ProcessSessions().EmitToSession(session, {{"type", "action_proposed"},
                                                                         {"action_id", id},
                                                                         {"kind", kind},
                                                                         {"summary", summary},
                                                                         {"params", params},
                                                                         {"risk", *risk}});
  return WriteJSON(200, json::Object{{"action_id", id},
                                     {"status", "awaiting_approval"},
                                     {"delivered", delivered},
                                     {"instruction", kInstruction}});
}

// "approve" or "reject". A card runs only on a word that approves, or on none, as a bare call from the panel
// approves; a word that neither approves nor rejects, such as "deny", leaves it waiting.
std::optional<std::string_view> DecisionOf(std::string_view word) {
  const std::string decision = TrimLower(word);
  if (decision == "reject") return "reject";
  if (decision.empty() || decision == "approve" || decision == "approved") return "approve";
  return std::nullopt;
}

// The stored parameters with those that the operator edited, as far as the kind lets them be edited.
Result<json::Object> Edited(const Deps& deps, const Request& request, const actions::Action& action,
                            const json::Object& edits) {
  json::Object merged = action.Parameters;
  for (const std::string_view key :
       actions::EditableParams(action.Kind).value_or(std::span<const std::string_view>{})) {
    if (const json::Value* value = edits.Find(key)) merged.Set(key, *value);
  }
  if (Status valid = actions::ValidateAction(request.Ctx, deps.Pool, action.Kind, merged); !valid) {
    return DetailErr(400, valid.error().Message());
  }
  return merged;
}

Reply Decide(const Deps& deps, const Request& request) {
  // A garbled body must not count as an approval.
  Result<DecideBody> body = OrDetail(BindOptionalJSON<DecideBody>(request), 422, "invalid body: {}");
  if (!body) return body.error();
  const std::string id = request.PathValue("id");
  const std::optional<std::string_view> decision = DecisionOf(body->Decision);
  if (!decision) {
    return DetailErr(400, fmt::format("unknown decision {} — send \"approve\" or \"reject\"",
                                      actions::ShortQuoted(body->Decision)));
  }
  std::optional<json::Object> params;
  if (*decision == "approve" && body->Params && !body->Params->empty()) {
    if (const std::optional<actions::Action> pending = actions::ProcessStore().Peek(id)) {
      params = TRY(Edited(deps, request, *pending, *body->Params));
    }
  }
  Result<actions::Action> action = actions::ProcessStore().Take(id, *decision, params);
  if (!action) return DetailErr(404, action.error().Message());
  const bool follow_up = body->FollowUp.value_or(true);
  return httpapi::StreamSSE(
      [pool = deps.Pool, log = deps.Log, action = std::move(*action), follow_up](
          const Context& ctx, const httpapi::EmitEvent& emit) {
        actions::RunDecision(ctx, pool, log, action, follow_up, emit, chat::ProcessSessions());
      },
      kDecisionEvents);
}

}  // namespace

void RegisterActions(Router& router, const Deps& deps) {
  router.Handle("POST /internal/assistant/actions", Access::kToken, std::bind_front(Propose, deps));
  router.Handle("POST /internal/assistant/actions/{id}/decide", Access::kToken,
                std::bind_front(Decide, deps));
}

}  // namespace qv::api::assistant
