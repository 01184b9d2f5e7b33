#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "messaging/telegram/testing.h"
#include "support/eventually.h"
#include "support/http_fake.h"
#include "support/matchers.h"
#include "support/worker.h"

namespace qv::test {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::string_view kMessageSecret = "dep&loy-7f3a91c2e8";

std::string SendPath(std::string_view from) { return fmt::format("/internal/tasks/{}/messages/send", from); }

TEST(MessagesTest, TasksAndTheOperatorTalkWithTheirSecretsHidden) {
  HttpFake discord;
  discord.On("POST /hook", 204);
  Worker worker({.Settings = {{"DISCORD_WEBHOOK_URL", discord.URL("/hook")}}});
  const ApiClient operator_api = worker.Api();
  const ApiClient agent = operator_api.WithoutToken();
  ASSERT_EQ(operator_api
                .Post("/internal/vault/secrets",
                      json::Encode(json::Object{{"name", "DEPLOY_TOKEN"}, {"value", kMessageSecret}}))
                .Status,
            200);
  const int64_t sender = worker.DB().InsertTask({{"task_key", "AB-1"}, {"status", "running"}});
  worker.DB().InsertTask({{"task_key", "CD-2"}, {"status", "running"}});

  const json::Object handoff{
      {"to_task_key", "CD-2"},
      {"kind", "handoff"},
      {"subject", fmt::format("key {}", kMessageSecret)},
      {"body", fmt::format("use {} to deploy", kMessageSecret)},
      {"payload", json::Object{{"step", 2}, {"env", json::Object{{"TOKEN", std::string(kMessageSecret)}}}}}};
  const ApiResponse sent = agent.Post(SendPath("AB-1"), json::Encode(handoff));
  ASSERT_EQ(sent.Status, 200) << sent.Body;
  EXPECT_THAT(sent.JSON()["message"]["body"].String(), AllOf(StartsWith("use ["), Not(HasSubstr("7f3a91"))));

  const json::Value inbox = agent.Get("/internal/tasks/CD-2/messages/inbox").JSON();
  ASSERT_EQ(inbox["count"], 1);
  const json::Value message = inbox["messages"][0];
  EXPECT_EQ(message["from_task_key"], "AB-1");
  EXPECT_EQ(message["payload"]["step"], 2);
  EXPECT_THAT(message["payload"]["env"]["TOKEN"].String(), StartsWith("["));
  EXPECT_EQ(json::Encode(message["payload"]["_redacted"]), R"(["vault"])");
  EXPECT_EQ(worker.DB().Count("task_events WHERE task_id = $1 AND event_type = 'message_redacted'", sender),
            1);
  for (const char* table : {"task_messages", "task_events"}) {
    EXPECT_EQ(worker.DB().Count(fmt::format("{} t WHERE t::text LIKE '%7f3a91%'", table)), 0) << table;
  }

  ASSERT_EQ(
      agent.Post(SendPath("CD-2"), R"({"to_task_key":"user","kind":"response","body":"deployed"})").Status,
      200);
  EXPECT_THAT(discord.Await(1).at(0).JSON()["content"].String(),
              AllOf(StartsWith("[msg from CD-2@"), HasSubstr("(response)"), HasSubstr("deployed")));
  const json::Value operator_inbox =
      agent.Get("/internal/tasks/operator/messages/inbox?mark_read=false").JSON();
  EXPECT_EQ(operator_inbox["messages"][0]["body"], "deployed");

  for (const char* sender_key : {"operator", "harness"}) {
    EXPECT_EQ(agent.Post(SendPath(sender_key), R"({"to_task_key":"AB-1","body":"go"})").Refusal(),
              "401 missing or invalid X-Internal-Token");
  }
  ASSERT_EQ(operator_api.Post(SendPath("operator"), R"({"to_task_key":"AB-1","body":"go"})").Status, 200);
  const json::Value thread = agent.Get("/internal/tasks/AB-1/messages/thread").JSON();
  EXPECT_EQ(thread["count"], 2);
  EXPECT_EQ(thread["messages"][1]["from_task_key"], "operator");
  EXPECT_EQ(worker.DB().Count("task_messages WHERE from_task_key IN ('operator', 'harness')"), 1);
  EXPECT_THAT(worker.Log(), Not(HasSubstr("7f3a91")));
}

TEST(MessagesTest, TheBotRepliesToATaskAndReadsTheOperatorInbox) {
  BotFake bot;
  Worker worker({.Settings = bot.Settings()});
  worker.DB().InsertTask({{"task_key", "AB-1"}, {"status", "running"}});

  bot.Say("/reply AB-1 ship it");
  EXPECT_THAT(bot.Texts(1).back(), HasSubstr("Message sent to `AB-1`"));
  EXPECT_EQ(worker.DB().Get<std::string>("SELECT from_task_key || ' ' || body FROM task_messages"),
            "operator ship it");

  ASSERT_EQ(
      worker.Api().WithoutToken().Post(SendPath("AB-1"), R"({"to_task_key":"user","body":"shipped"})").Status,
      200);
  bot.Say("/inbox");
  EXPECT_THAT(bot.Texts(2).back(), AllOf(HasSubstr("1 unread"), HasSubstr("`AB-1`"), HasSubstr("shipped")));
  EXPECT_EQ(worker.DB().Count("task_messages WHERE read_at IS NULL"), 2) << "the bot only peeks";
}

}  // namespace
}  // namespace qv::test
