#include "backends/llm/chat.h"

#include <functional>
#include <string>
#include <utility>

#include "api/assistant/routes.h"
#include "api/assistant/turn_deps.h"
#include "assistant/chat/turn.h"
#include "backends/vendors/models.h"
#include "platform/httpapi/event_stream.h"

namespace qv::api::assistant {
namespace {

constexpr size_t kMaxChatBody = 4 << 20;

Reply ChatStream(const Deps& deps, const Request& request) {
  // Only the first 4 MiB are read: a longer body is decoded from them, which fails unless they hold the whole
  // request.
  const Result<chat::AssistantChatRequest> read = BindJSON<chat::AssistantChatRequest>(request, kMaxChatBody);
  if (read.Is(httpapi::kErrUnreadableBody)) return DetailErr(422, "unreadable body");
  if (!read) return DetailErr(422, "invalid body");
  const chat::AssistantChatRequest& chat_request = *read;
  chat::TurnDeps turn_deps = TurnDepsOf(deps);
  chat::Turn turn = chat::PrepareTurn(request.Ctx, turn_deps, chat_request);
  return httpapi::StreamSSE([turn_deps = std::move(turn_deps), turn = std::move(turn)](
                                const Context& ctx, const httpapi::EmitEvent& emit) mutable {
    chat::RunTurn(ctx, turn_deps, std::move(turn), emit);
  });
}

Reply Capabilities(const Deps& deps, const Request& request) {
  const chat::AssistantLLM choice = chat::ReadAssistantLLM(request.Ctx, deps.Pool);
  json::Array models;
  for (const catalog::ModelEntry& entry : llm::ChatModels(choice.Vendor)) {
    models.push_back(json::Object{{"id", entry.ID}, {"label", entry.Label}});
  }
  for (const vendors::AliasEntry& alias : vendors::LatestAliases(choice.Vendor)) {
    models.push_back(
        json::Object{{"id", alias.ID}, {"label", alias.Label + " (→ " + alias.ResolvesTo + ")"}});
  }
  const bool tools = deps.Caps.Assistant != nullptr && chat::StreamsAgent(choice.Vendor) &&
                     chat::CurrentProbes()->CLIAvailable(choice.Vendor);
  return WriteJSON(200, json::Object{{"vendor", choice.Vendor},
                                     {"model", choice.Model},
                                     {"mode", choice.Mode},
                                     {"notice", choice.Notice},
                                     {"models", std::move(models)},
                                     {"tools", tools},
                                     {"agent_vendors", json::Array{"anthropic"}},
                                     {"actions", tools}});
}

Reply Cancel(const Request& request) {
  const bool existed = chat::ProcessSessions().Cancel(request.PathValue("id"));
  return WriteJSON(200, json::Object{{"ok", true}, {"existed", existed}});
}

}  // namespace

void Register(Router& router, const Deps& deps) {
  router.Handle("POST /internal/assistant/chat/stream", Access::kToken, std::bind_front(ChatStream, deps));
  router.Handle("GET /internal/assistant/capabilities", Access::kToken, std::bind_front(Capabilities, deps));
  router.Handle("POST /internal/assistant/sessions/{id}/cancel", Access::kToken, Cancel);
  RegisterCommand(router, deps);
}

}  // namespace qv::api::assistant
