#include "messaging/telegram/poller.h"

#include <memory>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/collections.h"
#include "base/text.h"
#include "base/time.h"
#include "messaging/telegram/testing.h"
#include "support/database.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"

namespace qv::telegram {
namespace {

using test::BotFake;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

const httpapi::Response kNoUpdates = test::Answer(200, R"({"ok": true, "result": []})");

httpapi::Response NotOK(int code) {
  return test::Answer(code,
                      fmt::format(R"({{"ok": false, "error_code": {}, "at": "{}"}})", code, BotFake::kToken));
}

// The clock stands still unless a test moves it, so a wait that Stop does not end hangs the test.
class PollerTest : public ::testing::Test {
 protected:
  ~PollerTest() override { Stop(); }

  void Start() {
    thread_ = std::jthread([this] { poller_.Run(ctx_); });
  }

  void Stop() {
    ctx_.Cancel();
    if (thread_.joinable()) thread_.join();
  }

  void AddMember(std::string_view name, const test::HttpFake& member, bool enabled = true) {
    db_.Insert("workers",
               {{"name", name}, {"address", "127.0.0.1"}, {"port", member.Port()}, {"enabled", enabled}});
  }

  void Report(test::HttpFake& member, Duration age, std::string_view token = BotFake::kToken) {
    const json::Object state{
        {"bot", BotFingerprint(token)}, {"polling", true}, {"heartbeat_at", clock_.Now() - age}};
    member.On("GET /api/crew/identity", 200,
              json::Encode(json::Object{{"instance_label", "Label"}, {"telegram", state}}));
  }

  bool Holding() const {
    return db_.Get<bool>("SELECT (value->>'polling')::bool FROM worker_state WHERE key = 'telegram_poll'");
  }

  test::FakeClock clock_;
  const CancelScope ctx_ = Context::Background(clock_).WithCancel();
  test::Database db_;
  test::LogCapture log_;
  BotFake bot_;
  test::HttpFake member_;
  Poller poller_{
      .Sender = bot_.Sender(log_.Logger()),
      .Commands = {.Pool = &db_.Pool(), .InstanceLabel = "box"},
      .InstanceLabel = "box",
      .Crew = std::make_shared<Crew>(&db_.Pool(), log_.Logger(), std::string(BotFake::kToken), "box")};
  std::jthread thread_;
};

TEST_F(PollerTest, ActsOnlyOnWhatIsMeantForThisInstance) {
  std::vector<std::string> presses;
  poller_.HandleCallback = [&](const Context&, std::string_view id, std::string_view data, int64_t message) {
    presses.push_back(fmt::format("{} {} {}", id, data, message));
  };
  for (const int64_t chat : {BotFake::kChat, int64_t{7}}) {
    const json::Object message{{"message_id", 5}, {"chat", json::Object{{"id", chat}}}};
    bot_.Push({{"callback_query", json::Object{{"id", "c"}, {"data", "go"}, {"message", message}}}});
  }
  bot_.Push({{"message", 3}});
  bot_.Say("/cancel", 7);
  for (const std::string_view text : {"hello", " ", "/cancel@other_bot", " /RETRY@The_Bot", "/budget@BOX"}) {
    bot_.Say(text);
  }
  Start();
  EXPECT_EQ(bot_.Http().Await(10, BotFake::kPoll).back().Query("offset"), "10");
  EXPECT_TRUE(Holding());
  Stop();
  EXPECT_FALSE(Holding());
  EXPECT_THAT(bot_.Texts(), ElementsAre("Usage: /retry TASK-KEY", "Usage: /budget TASK-KEY"));
  EXPECT_THAT(presses, ElementsAre("c go 5"));
  EXPECT_THAT(log_.Text(), HasSubstr(R"(msg="Ignoring command from unauthorized chat" chat_id=7)"));
}

TEST_F(PollerTest, BacksOffGoesQuietAndRecovers) {
  std::vector<httpapi::Response> answers(6, NotOK(500));
  AppendAll(answers, {test::Answer(502, "<html>"), kNoUpdates, NotOK(500)});
  bot_.Http().OnEach(BotFake::kPoll, answers);
  Start();
  for (const Duration wait : {5s, 15s, 30s, 60s, 120s, 300s, 300s}) clock_.AwaitAndAdvance(wait);
  clock_.AwaitTimer(5s);
  Stop();
  EXPECT_EQ(CountOf(log_.Text(), "Telegram still unreachable"), 1U);
  EXPECT_THAT(log_.Text(), HasSubstr(R"(level=DEBUG msg="getUpdates bad body")"));
  EXPECT_THAT(log_.Text(), HasSubstr("after_failures=7"));
  EXPECT_THAT(log_.Text(), Not(HasSubstr(BotFake::kToken)));
}

TEST_F(PollerTest, YieldsToACompetitorAndStopsOnARejectedToken) {
  bot_.Http().OnEach(BotFake::kPoll, {kNoUpdates, NotOK(409), NotOK(409), kNoUpdates, NotOK(401)});
  Start();
  clock_.AwaitTimer(15s);
  EXPECT_FALSE(Holding());
  clock_.Advance(15s);
  clock_.AwaitAndAdvance(30s);
  thread_.join();
  EXPECT_FALSE(Holding());
  for (const std::string_view once :
       {"409 Conflict", "channel acquired", "rejected the bot token", "polling stopped\""}) {
    EXPECT_EQ(CountOf(log_.Text(), once), 1U) << once;
  }
}

TEST_F(PollerTest, StandsByUntilTheHoldersHeartbeatIsStale) {
  test::HttpFake other_bot, disabled;
  AddMember("b", member_);
  AddMember("a", other_bot);
  AddMember("A", disabled, false);
  Report(member_, 29s);
  Report(other_bot, 0s, "another token");
  Start();
  clock_.AwaitAndAdvance(60s);
  clock_.AwaitTimer(60s);
  EXPECT_EQ(bot_.Http().Count(BotFake::kPoll), 0U);
  Report(member_, 30s);
  clock_.Advance(60s);
  bot_.Http().Await(1, BotFake::kPoll);
  EXPECT_EQ(CountOf(log_.Text(), "held by crew member b — standing by"), 1U);
  EXPECT_EQ(disabled.Count(), 0U);
}

TEST_F(PollerTest, TellsHowARelayedCommandFared) {
  AddMember("Far", member_);
  Report(member_, 1h);
  member_.OnEach("POST /api/crew/telegram",
                 {test::Answer(200, R"({"reply": "done"})"), test::Answer(200, R"({"reply": ""})"),
                  test::Answer(401, R"({"error": "relay: bad signature"})"), test::Answer(502)});
  for (const std::string_view text :
       {"/Cancel@far  T-1", "/x@far", "/pause@label", "/pause@far", "/x@who", "/help"}) {
    bot_.Say(text);
  }
  Start();
  EXPECT_THAT(
      bot_.Texts(5),
      ElementsAre(
          "🖥️ `Far`\ndone", "🖥️ `Far`: could not run `/pause` there — relay: bad signature",
          "🖥️ `Far`: could not run `/pause` there — HTTP 502",
          "No crew member is named `who`. Members: `Far`.",
          EndsWith("`/status@box`.\n\nCrew members reachable from here: `Far` — e.g. `/status@Far`.")));
  EXPECT_EQ(member_.Requests("POST /")[0].JSON()["line"], "/cancel T-1");

  db_.Exec("ALTER TABLE workers RENAME TO gone");
  EXPECT_THAT(poller_.Crew->MemberNames(ctx_), ElementsAre("Far"));
}

TEST_F(PollerTest, AMemberHasFifteenSecondsToAnswer) {
  AddMember("far", member_);
  member_.On("POST /", [&](const httpapi::Request&) -> httpapi::Reply {
    clock_.Advance(14s);
    return test::Answer(200, R"({"reply": "slow"})");
  });
  EXPECT_EQ(poller_.Crew->Forward(ctx_, " FAR ", "/status").Reply.value_or("failed"), "slow");
}

}  // namespace
}  // namespace qv::telegram
