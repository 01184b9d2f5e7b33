#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/assistant/routes.h"
#include "api/testing.h"
#include "assistant/chat/model.h"
#include "assistant/kb/testing.h"
#include "backends/llm/testing.h"
#include "vault/testing.h"

namespace qv::api::assistant {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::vector<std::string> Types(const std::vector<json::Value>& events) {
  std::vector<std::string> types;
  for (const json::Value& event : events) types.push_back(event["type"].String());
  return types;
}

std::string Notices(const std::vector<json::Value>& events) {
  std::string text;
  for (const json::Value& event : events) {
    if (event["type"].String() == "notice") text += event["text"].String() + "\n";
  }
  return text;
}

// Plays an agent turn: emits what it is given, then fails or answers with a session.
class FakeEngine final : public chat::AssistantEngine {
 public:
  Result<std::string> RunAgent(const Context&, db::Pool*, const logging::Logger&,
                               const chat::AssistantAgentRequest& request,
                               const chat::EmitFn& emit) const override {
    requests_.Lock()->push_back(request);
    emit({{"type", "text_delta"}, {"text", "from the agent"}});
    if (!fails_) emit({{"type", "done"}});
    if (fails_) return Error("the agent crashed");
    return std::string("cli-7");
  }
  bool fails_ = false;
  mutable Guarded<std::vector<chat::AssistantAgentRequest>> requests_;
};

class AssistantChatTest : public test::RouteTest {
 protected:
  chat::ScopedProbes probes_{{.CLIAvailable = [](std::string_view v) { return v == "anthropic"; },
                              .APIKeyAvailable = [](std::string_view v) { return v == "anthropic"; },
                              .PiUsable = [](std::string_view) { return false; }}};
  test::ScopedHandbook handbook_;
};

TEST_F(AssistantChatTest, WithoutAnyModelTheTurnAnswersOffline) {
  const chat::ScopedProbes nothing{{.CLIAvailable = [](std::string_view) { return false; },
                                    .APIKeyAvailable = [](std::string_view) { return false; },
                                    .PiUsable = [](std::string_view) { return false; }}};
  const test::ApiClient api = ServeWithoutDatabase(Register);
  const std::vector<json::Value> events =
      api.Post("/internal/assistant/chat/stream", R"({"message": "hi", "mode": "agent", "command": "setup"})")
          .Events();
  // The transport's own "start" comes before it finds that nothing can answer.
  EXPECT_THAT(Types(events),
              ElementsAre("session", "notice", "notice", "start", "notice", "text_delta", "done"));
  EXPECT_EQ(events[0]["engine"].String(), "chat");
  EXPECT_EQ(events[0]["session_id"].String().size(), 16u);
  EXPECT_THAT(Notices(events),
              HasSubstr("Scanning this deployment’s configuration…\nTools are not part of this build"));
  EXPECT_THAT(events[4]["text"].String(), StartsWith("No model answered: "));
  EXPECT_EQ(events[6]["stop_reason"].String(), "offline");
  EXPECT_EQ(events[6]["text"].String(), events[5]["text"].String());
  EXPECT_THAT(events[6]["text"].String(), HasSubstr("## This deployment right now"));
}

TEST_F(AssistantChatTest, ChatIsGroundedInTheHandbookAndThePage) {
  config_.Set("ANTHROPIC_API_KEY", "key-a");
  test::LLMFake model;
  model.On("/", 200,
           "data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"Use "
           "/setup\"}}\n\n");
  db_.InsertRepo({{"name", "web"}, {"default_branch", "main"}});
  const test::ApiClient api = Serve(Register);
  const std::vector<json::Value> events =
      api.Post("/internal/assistant/chat/stream",
               R"({"message": "How do I store a token in the vault?", "session_id": "s-1", "mode": "CHAT",
                   "model": "no-such-model", "page": {"path": "/tasks/42", "title": "Task"},
                   "history": [{"role": "user", "content": "before"}, {"role": "assistant", "content": " "},
                               {"role": "assistant", "content": "earlier"}],
                   "mentions": [{"kind": "repo", "ref": "web"}, {"kind": "task", "ref": "NONE-1"}]})")
          .Events();
  ASSERT_THAT(Types(events), testing::Contains("done")) << Notices(events);
  EXPECT_EQ(events[0]["session_id"].String(), "s-1");
  EXPECT_THAT(Notices(events), HasSubstr("“no-such-model” is not available for vendor anthropic"));
  const json::Value body = model.Last().JSON();
  const std::string system = body["system"].String();
  EXPECT_THAT(system, HasSubstr("The vault keeps keys, tokens and passwords encrypted"));
  EXPECT_THAT(system, HasSubstr("- Page: `/tasks/42`\n- Screen: Task"));
  EXPECT_THAT(system, HasSubstr("## Your capabilities right now\n\nYou have no tools"));
  EXPECT_THAT(system, testing::EndsWith("Interface language: en"));
  ASSERT_EQ(body["messages"].Items().size(), 3u);
  const std::string message = body["messages"][2]["content"].String();
  EXPECT_THAT(message, HasSubstr("- Repository web (default branch main)\n- @task:NONE-1 (no such task)"));
  EXPECT_THAT(message, testing::EndsWith("\n\n---\n\nHow do I store a token in the vault?"));
}

TEST_F(AssistantChatTest, AnAgentTurnResumesAndAFailureFallsBackToChat) {
  auto engine = std::make_shared<FakeEngine>();
  deps_.Caps.Assistant = engine;
  const test::ApiClient api = ServeWithoutDatabase(Register);
  EXPECT_TRUE(api.Get("/internal/assistant/capabilities").JSON()["tools"].Bool());
  const std::string turn =
      R"({"message": "look", "session_id": "agent-1", "mode": "surprise", "repo_id": 3})";
  EXPECT_THAT(Types(api.Post("/internal/assistant/chat/stream", turn).Events()),
              ElementsAre("session", "text_delta", "done"));
  api.Post("/internal/assistant/chat/stream", turn);
  {
    const auto requests = engine->requests_.Lock();
    ASSERT_EQ(requests->size(), 2u);
    EXPECT_EQ((*requests)[0].CLISessionID, "");
    EXPECT_EQ((*requests)[1].CLISessionID, "cli-7");
    EXPECT_EQ((*requests)[0].RepoID, 3);
    EXPECT_THAT((*requests)[0].SystemPrompt, HasSubstr("propose_action"));
  }

  engine->fails_ = true;
  config_.Set("ANTHROPIC_API_KEY", "");
  const std::vector<json::Value> events =
      api.Post("/internal/assistant/chat/stream", R"({"message": "look", "session_id": "agent-2"})").Events();
  EXPECT_THAT(Notices(events),
              HasSubstr("Tools are unavailable for this answer (the agent crashed); answering "
                        "from the handbook instead."));
  EXPECT_EQ(events.back()["stop_reason"].String(), "offline");
  EXPECT_EQ(api.Post("/internal/assistant/sessions/agent-1/cancel").JSON(),
            json::Value(json::Object{{"ok", true}, {"existed", true}}));
  EXPECT_EQ(api.Post("/internal/assistant/sessions/agent-1/cancel").JSON(),
            json::Value(json::Object{{"ok", true}, {"existed", false}}));
}

TEST_F(AssistantChatTest, BadBodiesAndMissingTokensAreRefused) {
  const test::ApiClient api = ServeWithoutDatabase(Register);
  EXPECT_EQ(api.Post("/internal/assistant/chat/stream", "{").Refusal(), "422 invalid body");
  EXPECT_EQ(api.Post("/internal/assistant/chat/stream", R"({"message": 7})").Refusal(), "422 invalid body");
  std::string huge = R"({"message": ")" + std::string(5 << 20, 'x') + R"("})";
  // Only the first 4 MiB are read, and a longer body is refused as any that does not decode.
  EXPECT_EQ(api.Post("/internal/assistant/chat/stream", huge).Refusal(), "422 invalid body");
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"POST", "/internal/assistant/chat/stream"},
                                                        {"GET", "/internal/assistant/capabilities"},
                                                        {"POST", "/internal/assistant/sessions/x/cancel"}}) {
    EXPECT_EQ(api.WithoutToken().Call(method, path, "{}").Status, 401) << path;
  }
}

}  // namespace
}  // namespace qv::api::assistant
