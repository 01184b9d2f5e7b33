/*
 * Reads a bot's updates by long polling and hands each to HandleUpdate, while keeping to one
 * reader per bot among the crew. The loop in Polling::Run first asks the crew whether another
 * member holds the bot and stands by if so; otherwise it polls, and Read sorts the answer into
 * updates, a conflict, a rejected token or a failure. Updates renew the claim on the bot, a
 * conflict gives it up, and the rest wait longer each time. The loop ends with the context, on a
 * rejected token or on a request that cannot be made.
 */
#include "messaging/telegram/poller.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "base/url.h"
#include "messaging/telegram/updates.h"

namespace qv::telegram {
namespace {

constexpr Duration kRequestTimeout = 35s;  // The Bot API holds a poll for 30 s.
constexpr Duration kFailureWaits[] = {5s, 15s, 30s, 60s, 120s, 300s};
constexpr Duration kConflictWaits[] = {15s, 30s, 60s, 120s, 300s};
constexpr Duration kStandByWait = 60s;
constexpr Duration kReleaseTimeout = 2s;
constexpr size_t kLoudFailures = 6;

struct Answer {
  bool OK = false;
  int64_t ErrorCode = 0;
  std::vector<internal::Update> Updates;

  static void Fields(auto& self, auto&& field) {
    field("ok", self.OK);
    field("error_code", self.ErrorCode);
    field("result", self.Updates);
  }
};

// Past the end of the list the last wait repeats: with kFailureWaits, 0 earlier failures give 5 s,
// 5 give 300 s and so do 40. The list must not be empty.
Duration WaitAfter(std::span<const Duration> waits, size_t earlier) {
  return waits[std::min(earlier, waits.size() - 1)];
}

// One run of a poller.
class Polling {
 public:
  Polling(const Context& ctx, const Poller& poller) : ctx_(ctx), poller_(poller) {}
  Polling(const Polling&) = delete;
  Polling& operator=(const Polling&) = delete;
  // Covers every way out of Run, so the claim does not outlive the run.
  ~Polling() { Release(); }

  void Run() {
    ResolveBotUsername();
    log_.Info("Telegram long-polling started");
    while (!ctx_.Done() && !token_rejected_) {
      // While this instance holds the bot it does not ask the crew. Once it has stood by, the
      // check starts over before any poll.
      if (!holding_ && StandBy()) continue;
      Result<httpx::Stream> response = client_.Open(ctx_, UpdatesRequest());
      // The request itself is invalid, so trying again would not help.
      if (response.Is(httpx::kErrInvalidRequest)) return;
      response ? Read(*response) : OnNetworkError(response.error());
    }
    log_.Info("Telegram long-polling stopped");
  }

 private:
  httpx::Request UpdatesRequest() const {
    // The server may hold the poll for 30 s, so this must stay below kRequestTimeout.
    const url::Values query{{"allowed_updates", R"(["message","callback_query"])"},
                            {"offset", std::to_string(offset_)},
                            {"timeout", "30"}};
    return httpx::Get(poller_.Sender.MethodURL("getUpdates") + '?' + query.Encode());
  }

  // A failure here does not stop the polling. The name stays empty, and OnUpdates asks again once
  // polling has recovered from a failure.
  void ResolveBotUsername() {
    Result<httpx::Stream> response = client_.Open(ctx_, httpx::Get(poller_.Sender.MethodURL("getMe")));
    if (response.Is(httpx::kErrInvalidRequest)) return;
    if (!response) {
      log_.Warn("getMe failed — @bot addressing disabled until polling recovers",
                {{"err", response.error()}});
      return;
    }
    const json::Value me = httpx::DecodeJSON<json::Value>(*response, 1 << 20).value_or(json::Value());
    if (!me["ok"].Bool()) return;
    bot_username_ = me["result"]["username"].String();
    log_.Info("Telegram bot identified", {{"username", bot_username_}, {"instance", poller_.InstanceLabel}});
  }

  // Waits a while, and is true, when a member of the crew holds the bot.
  bool StandBy() {
    const std::optional<Peer> holder = poller_.Crew ? poller_.Crew->Holder(ctx_) : std::nullopt;
    if (!holder) return false;
    // Logged once for each new holder, not on every round of standing by.
    if (holder->Name != last_holder_) {
      last_holder_ = holder->Name;
      log_.Info(fmt::format("Telegram command channel is held by crew member {} — standing by. Commands "
                            "addressed to @{} reach this instance through the crew relay; notifications are "
                            "unaffected.",
                            last_holder_, poller_.InstanceLabel),
                {{"holder", last_holder_}, {"instance", poller_.InstanceLabel}});
    }
    Wait(kStandByWait);
    return true;
  }

  void Read(httpx::Stream& response) {
    // Read as text before decoding, so that a refusal can be quoted in the log.
    const Result<std::string> body = httpx::ReadBody(response);
    if (!body) return BackOff("getUpdates read failed", {"err", body.error()});
    const Result<Answer> answer = json::Decode<Answer>(*body);
    if (!answer) return BackOff("getUpdates bad body", {"err", answer.error()});
    if (answer->OK) return OnUpdates(answer->Updates);
    // Conflicts and rejected tokens are told apart before the general case, because neither should
    // count as a network failure.
    if (answer->ErrorCode == 409) return OnConflict();
    if (answer->ErrorCode == 401 || answer->ErrorCode == 404) return OnTokenRejected(answer->ErrorCode);
    // A gateway's refusal may quote the address.
    BackOff("getUpdates not-ok",
            {"body", CapBytes(ReplaceAll(*body, poller_.Sender.Token, "[REDACTED]"), 300)});
  }

  void OnUpdates(std::span<const internal::Update> updates) {
    // Claims the bot before the updates are handled, as that may take a while, and also when the
    // poll brought none.
    Hold();
    if (failures_ > 0) {
      log_.Info("Telegram polling recovered", {{"after_failures", failures_}});
      failures_ = 0;
      if (bot_username_.empty()) ResolveBotUsername();
    }
    for (const internal::Update& update : updates) {
      // A crash in one update is contained here, so the ones after it are still handled.
      logging::RunGuarded(log_, "telegram update",
                          [&] { internal::HandleUpdate(ctx_, poller_, bot_username_, update); });
      // Moves on whatever became of the update, so one that crashes is not fetched again and
      // again. Telegram learns of it only with the next poll; if the process ends before that, the
      // update is delivered once more.
      offset_ = update.ID + 1;
    }
  }

  void OnConflict() {
    // Comes first, so that the other members stop seeing this instance as the holder while it
    // waits.
    Release();
    // When a member is known to hold the bot, StandBy has already waited, and no conflict is
    // counted.
    if (StandBy() || ctx_.Done()) return;
    if (conflicts_ == 0) {
      log_.Warn(
          "Telegram command channel is held by another instance (409 Conflict). Only one getUpdates consumer "
          "per bot token is allowed. Backing off; notifications from this instance are unaffected. To "
          "silence this, register that instance in the Crew list here (it then coordinates instead of "
          "competing), give each instance its own bot token, or set TELEGRAM_POLLING_ENABLED=false here.");
    }
    // The first conflict waits 15 s, the second 30 s, and from the fifth on each waits 300 s. Hold
    // sets the count back.
    Wait(WaitAfter(kConflictWaits, conflicts_++));
  }

  void OnTokenRejected(int64_t error_code) {
    log_.Error(
        "Telegram rejected the bot token — command polling stopped. Fix TELEGRAM_BOT_TOKEN and restart the "
        "worker.",
        {{"error_code", error_code}});
    // Ends the loop in Run. Nothing sets it back, so polling resumes only with a new run.
    token_rejected_ = true;
  }

  void OnNetworkError(const Error& error) {
    // The hint is given only when the first failure in a row is a failed lookup.
    if (failures_ == 0 && error.Is(httpx::kErrNoSuchHost)) {
      log_.Warn(
          "Telegram DNS lookup failed — this host cannot resolve the Telegram API. Check the container's "
          "DNS/egress; outbound notifications are failing too, and neither recovers on its own.");
    }
    BackOff("Telegram poll network error", {"err", error});
  }

  void BackOff(std::string_view message, const logging::Attr& cause) {
    // When the context has ended, a broken request is part of stopping and is neither logged nor
    // counted.
    if (ctx_.Done()) return;
    // Counted after the wait is chosen: the first failure waits 5 s and is logged as number 1.
    // Numbers 1 to 6 are warnings, and from 7 on they go to debug.
    const Duration wait = WaitAfter(kFailureWaits, failures_++);
    log_.Log(failures_ <= kLoudFailures ? logging::Level::kWarn : logging::Level::kDebug, message,
             {cause, {"retry_in", wait}, {"failures", failures_}});
    if (failures_ == kLoudFailures) {
      log_.Warn("Telegram still unreachable — further poll errors log at debug until it recovers");
    }
    Wait(wait);
  }

  // Each successful poll renews the claim on the bot.
  void Hold() {
    // True only after a conflict or a time of standing by, so an undisturbed start logs nothing
    // here.
    if (conflicts_ > 0 || !last_holder_.empty()) {
      log_.Info("Telegram command channel acquired", {{"instance", poller_.InstanceLabel}});
      conflicts_ = 0;
      last_holder_.clear();
    }
    // A poll returns within about 35 s, well inside the 90 s for which the crew takes a heartbeat
    // as fresh.
    if (poller_.Crew) poller_.Crew->SetHolding(ctx_, true);
    holding_ = true;
  }

  // Also after the context has ended: else the crew would wait for the heartbeat to go stale.
  void Release() {
    // Publishes only if there is a claim to give up, so the destructor does nothing more after a
    // conflict has released it.
    if (holding_ && poller_.Crew) {
      // Detached from the ended context, the write can still go through; the timeout keeps it from
      // holding up the shutdown.
      poller_.Crew->SetHolding(ctx_.Detached().WithTimeout(kReleaseTimeout), false);
    }
    holding_ = false;
  }

  // The loop notices a context that has ended meanwhile.
  void Wait(Duration duration) const { static_cast<void>(Sleep(ctx_, duration)); }

  const Context& ctx_;
  const Poller& poller_;
  // Must stay below `poller_`, which it is initialised from.
  const logging::Logger& log_ = poller_.Sender.Log;
  const httpx::Client client_{kRequestTimeout};
  std::string bot_username_;
  int64_t offset_ = 0;  // Asking for it confirms every update before it.
  size_t failures_ = 0;
  size_t conflicts_ = 0;
  std::string last_holder_;
  bool holding_ = false;
  bool token_rejected_ = false;
};

}  // namespace

// All changing state lives in the temporary, so the poller itself stays const and each run starts
// afresh.
void Poller::Run(const Context& ctx) const { Polling(ctx, *this).Run(); }

}  // namespace qv::telegram
