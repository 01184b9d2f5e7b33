#include "api/messages/routes.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/scope/scope.h"
#include "base/collections.h"
#include "messaging/bus/bus.h"
#include "messaging/notify/discord_backend.h"
#include "messaging/notify/telegram_backend.h"
#include "platform/config/config.h"
#include "platform/db/outage_watch.h"
#include "platform/httpapi/middleware.h"
#include "workflows/engine/engine.h"

namespace qv::api::messages {
namespace {

struct SendBody {
  std::string ToTaskKey;
  std::string Body;
  std::optional<std::string> Subject;
  std::optional<std::string> Kind;
  json::Object Payload;

  static void Fields(auto& self, auto&& field) {
    field("to_task_key", self.ToTaskKey);
    field("body", self.Body);
    field("subject", self.Subject);
    field("kind", self.Kind);
    field("payload", self.Payload);
  }
};

Error NoDatabase() { return DetailErr(503, "database not configured"); }

// Each request tells the operator through channels made from the settings of that moment.
bus::Bus BusFor(const Deps& deps) {
  const std::shared_ptr<const config::Settings> settings = config::Current();
  return {
      .Pool = deps.Pool,
      .Log = deps.Log,
      .Notify = {
          .Backends = {std::make_shared<notify::TelegramBackend>(telegram::NewSender(*settings, deps.Log)),
                       std::make_shared<notify::DiscordBackend>(settings->DiscordWebhookURL, deps.Log)},
          .Log = deps.Log}};
}

// Absent or empty gives the default, and so does any text that is not one of the known spellings.
bool BoolParam(const Request& request, std::string_view name, bool fallback) {
  const std::string text = request.Query(name);
  if (IsOneOf(text, {"1", "on", "yes", "true", "True"})) return true;
  if (IsOneOf(text, {"0", "no", "off", "false", "False"})) return false;
  return fallback;
}

// Posting as the operator or as the workflow engine speaks with their authority, so it takes the token.
Status AuthorizeSender(const Request& request, std::string_view sender) {
  if (sender != bus::kOperator && sender != bus::kHarness) return {};
  return httpapi::InternalAuth(request, config::Current()->InternalAPIToken);
}

Reply Send(const Deps& deps, const Request& request) {
  const std::string sender = request.PathValue("task_key");
  TRY(AuthorizeSender(request, sender));
  if (deps.Pool == nullptr) return NoDatabase();
  SendBody body = TRY(OrDetail(BindJSON<SendBody>(request), 422, "invalid request body"));
  const bus::Sent sent =
      TRY(OrDetail(BusFor(deps).SendMessage(request.Ctx, {.From = sender,
                                                          .To = std::move(body.ToTaskKey),
                                                          .Body = std::move(body.Body),
                                                          .Subject = body.Subject.value_or(""),
                                                          .Kind = body.Kind.value_or("note"),
                                                          .Payload = std::move(body.Payload)}),
                   400));
  // The operator's word revives the receiver's held workflow; that never changes the answer, not even when
  // the database is away for the revival alone, since the message is stored by then.
  if (sender == bus::kOperator) {
    db::OutageWatch revival;
    revival.Survived();
    qv::workflows::WorkflowEngine{.Pool = deps.Pool, .Log = deps.Log}.ResumeFromChat(request.Ctx,
                                                                                     sent.ToTaskKey);
  }
  return WriteJSON(200, {{"ok", true}, {"message", sent}});
}

Reply Inbox(const Deps& deps, const Request& request) {
  if (deps.Pool == nullptr) return NoDatabase();
  const std::vector<bus::Message> messages =
      BusFor(deps).ReadInbox(request.Ctx, request.PathValue("task_key"),
                             {.MarkRead = BoolParam(request, "mark_read", true),
                              .IncludeRead = BoolParam(request, "include_read", false),
                              .Limit = scope::IntParam(request, "limit", 20)});
  return WriteJSON(200, {{"count", messages.size()}, {"messages", messages}});
}

Reply Thread(const Deps& deps, const Request& request) {
  if (deps.Pool == nullptr) return NoDatabase();
  const std::vector<bus::Message> messages =
      BusFor(deps).Thread(request.Ctx, request.PathValue("task_key"), scope::IntParam(request, "limit", 50));
  return WriteJSON(200, {{"count", messages.size()}, {"messages", messages}});
}

Reply Sessions(const Deps& deps, const Request& request) {
  if (deps.Pool == nullptr) return NoDatabase();
  const std::vector<bus::LiveSession> sessions =
      BusFor(deps).ListSessions(request.Ctx, scope::IntParam(request, "limit", 50));
  return WriteJSON(200, {{"count", sessions.size()}, {"sessions", sessions}});
}

}  // namespace

void Register(Router& router, const Deps& deps) {
  // Agents call these without the token; Send asks for it of the two senders that speak with authority.
  router.Handle("POST /internal/tasks/{task_key}/messages/send", Access::kOpen, std::bind_front(Send, deps));
  router.Handle("GET /internal/tasks/{task_key}/messages/inbox", Access::kOpen, std::bind_front(Inbox, deps));
  router.Handle("GET /internal/tasks/{task_key}/messages/thread", Access::kOpen,
                std::bind_front(Thread, deps));
  router.Handle("GET /internal/sessions/list", Access::kOpen, std::bind_front(Sessions, deps));
}

}  // namespace qv::api::messages
