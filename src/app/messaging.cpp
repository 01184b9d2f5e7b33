/*
 * Builds the two directions of talk with the operator out of the worker's settings, log and
 * database pool. Outgoing text goes through a plain sender or through a dispatcher with three
 * backends. Incoming commands arrive either by polling, as a background job of the worker, or by a
 * relay route, and both ways hand them to a command set built the same way. Without a bot token
 * neither incoming way is set up.
 */
#include "app/messaging.h"

#include <functional>
#include <utility>

#include "messaging/notify/a2a_backend.h"
#include "messaging/notify/discord_backend.h"
#include "messaging/telegram/poller.h"
#include "messaging/telegram/relay.h"

namespace qv::app {
namespace {

telegram::Commands NewCommands(const Worker& worker) {
  return {.Pool = worker.Pool,
          .SelfURL = worker.Settings->SelfURL(),
          .InstanceLabel = worker.Settings->InstanceLabel(),
          .Log = worker.Log};
}

telegram::CallbackHandler CallbackHandler(std::shared_ptr<const TelegramCallback> callback, db::Pool* pool) {
  // Without a handler or a database the result is an empty function, so whoever takes it has to
  // test it before a call.
  if (callback == nullptr || pool == nullptr) return nullptr;
  // The closure shares ownership of the callback but holds only a bare pointer to the pool, which
  // must therefore outlive it.
  return [callback = std::move(callback), pool](const Context& ctx, std::string_view callback_id,
                                                std::string_view data, int64_t message_id) {
    callback->HandleCallback(ctx, *pool, callback_id, data, message_id);
  };
}

}  // namespace

notify::TextSender NewTextSender(const Worker& worker) {
  // The bound function keeps the new sender inside itself, so it stays usable after this call
  // returns.
  return std::bind_front(&telegram::Sender::Send, telegram::NewSender(*worker.Settings, worker.Log));
}

notify::Dispatcher NewDispatcher(const Worker& worker, std::shared_ptr<const notify::RichTelegram> rich) {
  const config::Settings& settings = *worker.Settings;
  return {.Backends = {std::make_shared<notify::TelegramBackend>(telegram::NewSender(settings, worker.Log),
                                                                 std::move(rich)),
                       std::make_shared<notify::DiscordBackend>(settings.DiscordWebhookURL, worker.Log),
                       std::make_shared<notify::A2APushBackend>(worker.Pool, worker.Log)},
          .Log = worker.Log};
}

void AddCrewRelay(Worker& worker) {
  const std::string& token = worker.Settings->TelegramBotToken;
  if (token.empty()) return;
  auto relay = std::make_shared<telegram::Relay>(token, NewCommands(worker), worker.Log);
  // This only queues the registration: the route comes into being when the queued function is run
  // on a router, so the call has to come before the router is built. The closure and then the
  // route's handler share the relay, which keeps it alive as long as either exists.
  worker.ExtraRoutes.push_back([relay](api::Router& router, const api::Deps&) {
    // Open, because the envelope's signature is the proof.
    router.Handle("POST /internal/telegram/command", api::Access::kOpen,
                  std::bind_front(&telegram::Relay::ServeHTTP, relay));
  });
}

void StartTelegramPolling(Worker& worker, std::shared_ptr<const TelegramCallback> callback) {
  const config::Settings& settings = *worker.Settings;
  if (settings.TelegramBotToken.empty()) {
    worker.Log.Warn("TELEGRAM_BOT_TOKEN not set — polling disabled");
    return;
  }
  // This switch is read here alone, so turning it off leaves the text sender and the dispatcher as
  // they are.
  if (!settings.TelegramPollingEnabled) {
    worker.Log.Info(
        "Telegram command polling disabled (TELEGRAM_POLLING_ENABLED=false) — notifications still send");
    return;
  }
  const std::string label = settings.InstanceLabel();
  telegram::Poller poller{
      .Sender = telegram::NewSender(settings, worker.Log),
      .Commands = NewCommands(worker),
      .HandleCallback = CallbackHandler(std::move(callback), worker.Pool),
      .InstanceLabel = label,
      .Crew = std::make_shared<telegram::Crew>(worker.Pool, worker.Log, settings.TelegramBotToken, label)};
  // The poller moves into the job, which then owns it along with its sender and crew; nothing in
  // it refers to this function's locals.
  worker.Go("telegram poller", std::bind_front(&telegram::Poller::Run, std::move(poller)));
}

}  // namespace qv::app
