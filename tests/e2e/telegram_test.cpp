#include <string>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "base/url.h"
#include "messaging/telegram/relay.h"
#include "messaging/telegram/testing.h"
#include "support/matchers.h"
#include "support/worker.h"

namespace qv::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

config::Values Named(const BotFake& bot, std::string_view name) {
  config::Values settings = bot.Settings();
  settings.emplace("INSTANCE_NAME", name);
  return settings;
}

void Enlist(const Worker& crew, std::string_view name, const Worker& member) {
  const std::string port = Must(url::Parse(member.Web().URL())).Port();
  crew.DB().Insert("workers", {{"name", name}, {"address", "127.0.0.1"}, {"port", *ParseInt(port)}});
}

TEST(TelegramTest, AnswersItsOwnChatOnlyAndStopsDuringALongPoll) {
  BotFake bot;
  Worker worker({.Settings = Named(bot, "box")});
  bot.Say("/pause", 7);
  bot.Say("/status");
  EXPECT_THAT(bot.Texts(1),
              ElementsAre("`[box]` *Quorvantelisk Status*\nMode: `autonomous` | Paused: `False` | "
                          "Worker: `running`\nActive (0): none\nQueued (0): none"));

  bot.Http().Await(3, BotFake::kPoll);
  EXPECT_EQ(worker.Stop(), 0);
  EXPECT_THAT(worker.Log(), HasSubstr("Telegram long-polling stopped"));
  EXPECT_THAT(worker.Log(), Not(HasSubstr("Telegram poll network error")));
  EXPECT_THAT(worker.Log(), Not(HasSubstr(BotFake::kToken)));
  EXPECT_EQ(worker.DB().Count("worker_state WHERE key = 'telegram_poll' AND value->>'polling' = 'false'"), 1);
}

TEST(TelegramTest, AnUnreachableBotIsLoggedWithoutItsToken) {
  Worker worker({.WithDatabase = false, .Settings = {{"TELEGRAM_BOT_TOKEN", std::string(BotFake::kToken)}}});
  worker.AwaitLog("Telegram poll network error");
  EXPECT_EQ(worker.Stop(), 0);
  EXPECT_THAT(worker.Log(), Not(HasSubstr(BotFake::kToken)));

  worker.Configure({{"TELEGRAM_POLLING_ENABLED", "false"}});
  worker.Start();
  worker.AwaitLog("Telegram command polling disabled");
  EXPECT_EQ(worker.Api().WithoutToken().Post("/internal/telegram/command").Refusal(),
            "400 malformed relay envelope");
}

TEST(TelegramUnixTest, TwoWorkersShareOneBot) {
  BotFake bot;
  Worker holder({.WithWeb = true, .Settings = Named(bot, "one")});
  bot.Say("/resume");
  bot.Texts(1);
  Worker peer({.WithWeb = true, .Settings = Named(bot, "two"), .Start = false});
  Enlist(holder, "two", peer);
  Enlist(peer, "one", holder);
  peer.Start();
  peer.AwaitLog("held by crew member one");

  const int64_t task = peer.DB().InsertTask({{"task_key", "T-1"}, {"status", "blocked"}});
  bot.Say("/cancel@two T-1");
  EXPECT_EQ(bot.Texts(2).back(), "`[one]` 🖥️ `two`\n🛑 Cancelled `T-1`");
  EXPECT_EQ(peer.StatusOf({task}), "cancelled");

  const auto post = [&](const telegram::RelayEnvelope& envelope) {
    return peer.Web().WithoutToken().Post("/api/crew/telegram", json::Encode(envelope));
  };
  const Time now = Clock::System().Now();
  telegram::RelayEnvelope envelope = telegram::NewRelayEnvelope(BotFake::kToken, now, "one", "/help");
  EXPECT_EQ(post(envelope).Status, 200);
  EXPECT_EQ(post(envelope).Refusal(), "401 relay: nonce already seen");
  envelope.Line = "/pause";
  EXPECT_EQ(post(envelope).Refusal(), "401 relay: bad signature");
  EXPECT_EQ(post(telegram::NewRelayEnvelope(BotFake::kToken, now - 301s, "one", "/pause")).Refusal(),
            "401 relay: timestamp outside the accepted window");

  EXPECT_EQ(peer.Stop(), 0);
  EXPECT_EQ(CountOf(peer.Log(), "cmd=/cancel"), 1U);
  EXPECT_EQ(bot.Texts().size(), 2U);
}

}  // namespace
}  // namespace qv::test
