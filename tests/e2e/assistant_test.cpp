#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/git_repo.h"
#include "support/http_fake.h"
#include "support/programs.h"
#include "support/source_path.h"
#include "support/temp_dir.h"
#include "support/worker.h"

namespace qv::test {
namespace {

using ::testing::HasSubstr;

// The Ask agent's own turns, told apart from task runs by their tool list.
const CallMatch kAskTurn{.Contains = "mcp__agent__propose_action"};

std::vector<std::string> Types(const std::vector<json::Value>& events) {
  std::vector<std::string> types;
  for (const json::Value& event : events) types.push_back(event["type"].String());
  return types;
}

std::string Texts(const std::vector<json::Value>& events, std::string_view type) {
  std::string text;
  for (const json::Value& event : events) {
    if (event["type"].String() == type) text += event["text"].String();
  }
  return text;
}

// What the MCP server's proposal tool does: it posts the proposal to the worker named in mcp.json.
Script Proposes(int64_t repo_id) {
  const std::string post = fmt::format(
      "const c = require('./mcp.json').mcpServers.agent.env;"
      "fetch(c.QUORVANTELISK_WORKER_URL + '/internal/assistant/actions', {{method: 'POST', headers: "
      "{{'Content-Type': 'application/json', 'X-Internal-Token': c.QUORVANTELISK_TOKEN}}, body: "
      "JSON.stringify("
      "{{kind: 'task_create', summary: 'File the fix', session_id: c.QUORVANTELISK_ASSISTANT_SESSION, "
      "params: "
      "{{title: 'Fix login', repo_id: {}, task_type: 'research'}}}})}}).then((r) => "
      "r.text()).then(console.error);",
      repo_id);
  return Script()
      .Run({"node", "-e", post})
      .Print(
          R"({"type":"stream_event","session_id":"cli-ask","event":{"type":"content_block_delta","index":0,)"
          R"("delta":{"type":"text_delta","text":"Proposed."}}})"
          "\n")
      .Print(R"({"type":"result","subtype":"success","session_id":"cli-ask","usage":{"input_tokens":3}})"
             "\n");
}

class AssistantUnixTest : public ::testing::Test {
 protected:
  TempDir dir_;  // Any file serves as the MCP server's program: the scripted agent never starts it.
};

TEST_F(AssistantUnixTest, AProposalDuringATurnIsApprovedEditedAndTheAgentResumes) {
  Worker worker({.WithWeb = true, .Env = {{"QUORVANTELISK_MCP_BIN", dir_.Write("mcp", "")}}});
  const int64_t repo = worker.AddRepo(GitRepo::Create());
  worker.Agent().Once(kAskTurn, Proposes(repo));
  worker.Agent().Always(
      kAskTurn,
      Script().Print(
          R"({"type":"stream_event","session_id":"cli-ask","event":{"type":"content_block_delta","index":0,)"
          R"("delta":{"type":"text_delta","text":"It is filed."}}})"
          "\n"));

  const std::vector<json::Value> turn =
      worker.Api()
          .Post("/internal/assistant/chat/stream", R"({"message": "file a fix", "session_id": "e2e"})")
          .Events();
  ASSERT_THAT(Types(turn), testing::Contains("action_proposed")) << json::Encode(turn) << worker.Log();
  EXPECT_EQ(turn.front()["engine"].String(), "agent");
  EXPECT_EQ(turn.back()["type"].String(), "done");
  const json::Value* card = nullptr;
  for (const json::Value& event : turn) {
    if (event["type"].String() == "action_proposed") card = &event;
  }
  ASSERT_NE(card, nullptr);
  EXPECT_EQ((*card)["risk"].String(), "medium");
  const std::string decide = "/internal/assistant/actions/" + (*card)["action_id"].String() + "/decide";

  EXPECT_EQ(worker.Api().Post(decide, R"({"decision": "reject")").Status, 422);
  const std::vector<json::Value> decision =
      worker.Api().Post(decide, R"({"params": {"title": "Fix login properly"}})").Events();
  EXPECT_THAT(Texts(decision, "action_output"), HasSubstr("✓ Created task "));
  EXPECT_EQ(Texts(decision, "text_delta"), "It is filed.");
  EXPECT_EQ(worker.Api().Post(decide, "").Status, 404);
  EXPECT_EQ(worker.DB().Get<std::string>("SELECT title FROM tasks WHERE repo_id = $1", repo),
            "Fix login properly");
  EXPECT_NE(worker.DB().Get<std::string>("SELECT status FROM tasks WHERE repo_id = $1", repo), "pending");

  const std::vector<AgentCall> calls = worker.Agent().Calls(kAskTurn);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_FALSE(calls[0].HasArg("--dangerously-skip-permissions"));
  EXPECT_EQ(calls[1].ArgAfter("--resume"), "cli-ask");
  EXPECT_THAT(calls[1].Text(), HasSubstr("SYSTEM: the user APPROVED your proposed action `task_create`"));
}

TEST_F(AssistantUnixTest, WithoutAnyModelATurnAnswersOffline) {
  // No agent program is found, and no key is set.
  Worker worker({.WithDatabase = false,
                 .Settings = {{"CLAUDE_BIN", dir_.Path("none")},
                              {"CODEX_BIN", dir_.Path("none")},
                              {"GEMINI_BIN", dir_.Path("none")},
                              {"PI_BIN", dir_.Path("none")}}});
  const std::vector<json::Value> turn =
      worker.Api()
          .Post("/internal/assistant/chat/stream", R"({"message": "hello", "command": "setup"})")
          .Events();
  ASSERT_FALSE(turn.empty()) << worker.Log();
  EXPECT_EQ(turn.front()["engine"].String(), "chat");
  EXPECT_THAT(Texts(turn, "notice"),
              HasSubstr("Scanning this deployment’s configuration…No model answered: "));
  EXPECT_EQ(turn.back()["stop_reason"].String(), "offline");
  EXPECT_THAT(turn.back()["text"].String(), HasSubstr("## This deployment right now"));
}

TEST_F(AssistantUnixTest, AChatIsGroundedInTheHandbookThePageAndTheMentions) {
  HttpFake model;
  model.On("/", 200,
           "data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"See "
           "Secrets.\"}}\n\n");
  // The worker runs in its state folder and finds the handbook of the checkout that built it.
  Worker worker(
      {.Settings = {{"ANTHROPIC_API_KEY", "key-a"}}, .Env = {{"LLM_API_URL_ANTHROPIC", model.URL("/a")}}});
  worker.DB().InsertRepo({{"name", "shop"}, {"default_branch", "trunk"}});
  const std::vector<json::Value> turn =
      worker.Api()
          .Post("/internal/assistant/chat/stream",
                R"({"message": "where do I keep the vault key?", "mode": "chat", "page": {"path": "/repos/3"},
                    "mentions": [{"kind": "repo", "ref": "shop"}, {"kind": "task", "ref": "GONE-1"}]})")
          .Events();
  EXPECT_EQ(Texts(turn, "text_delta"), "See Secrets.") << json::Encode(turn) << worker.Log();
  const json::Value sent = model.Last().JSON();
  EXPECT_THAT(sent["system"].String(), HasSubstr("The vault key:"));
  EXPECT_THAT(sent["system"].String(), HasSubstr("- Page: `/repos/3`\n- Screen: Repository"));
  EXPECT_THAT(sent["messages"][0]["content"].String(),
              HasSubstr("- Repository shop (default branch trunk)\n- @task:GONE-1 (no such task)"));
}

// What the agent program does with its mcp.json: it starts the real MCP server and calls task_create, which
// in an Ask session only proposes.
Script CallsTheServer(int64_t repo_id) {
  const std::string call = fmt::format(
      "const c = require('./mcp.json').mcpServers.agent;"
      "const scenario = {{transport: 'stdio', command: c.command, args: c.args, cwd: '.', env: "
      "{{...process.env, "
      "...c.env}}, calls: [{{name: 'task_create', arguments: {{title: 'Add export', repo_id: {}, task_type: "
      "'research'}}}}]}};"
      "console.error(require('child_process').execFileSync('node', [{}], {{input: JSON.stringify(scenario)}})"
      ".toString());",
      repo_id, json::Encode(SourcePath("tests/peers/mcp_client.mjs")));
  return Script()
      .Run({"node", "-e", call})
      .Print(
          R"({"type":"stream_event","session_id":"cli-mcp","event":{"type":"content_block_delta","index":0,)"
          R"("delta":{"type":"text_delta","text":"Proposed through the server."}}})"
          "\n");
}

TEST_F(AssistantUnixTest, TheRealServersTaskCreateBecomesACardThatFilesTheTask) {
  Worker worker({.WithWeb = true, .Env = {{"QUORVANTELISK_MCP_BIN", ProgramPath("quorvantelisk-mcp")}}});
  const int64_t repo = worker.AddRepo(GitRepo::Create());
  worker.Agent().Once(kAskTurn, CallsTheServer(repo));
  const std::vector<json::Value> turn =
      worker.Api()
          .Post("/internal/assistant/chat/stream", R"({"message": "file it", "session_id": "mcp"})")
          .Events();
  const json::Value* card = nullptr;
  for (const json::Value& event : turn) {
    if (event["type"].String() == "action_proposed") card = &event;
  }
  ASSERT_NE(card, nullptr) << json::Encode(turn) << worker.Log();
  EXPECT_EQ((*card)["kind"].String(), "task_create");
  EXPECT_EQ((*card)["params"]["title"].String(), "Add export");
  EXPECT_EQ(worker.DB().Count("tasks WHERE repo_id = $1", repo), 0)
      << "a proposal ran before it was approved";

  const std::string decide = "/internal/assistant/actions/" + (*card)["action_id"].String() + "/decide";
  const std::vector<json::Value> decision = worker.Api().Post(decide, R"({"follow_up": false})").Events();
  EXPECT_THAT(Texts(decision, "action_output"), HasSubstr("✓ Created task ")) << json::Encode(decision);
  EXPECT_EQ(worker.DB().Get<std::string>("SELECT title FROM tasks WHERE repo_id = $1", repo), "Add export");
}

TEST_F(AssistantUnixTest, EveryRouteNeedsTheToken) {
  Worker worker({.WithDatabase = false});
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"POST", "/internal/assistant/chat/stream"},
                                                        {"GET", "/internal/assistant/capabilities"},
                                                        {"POST", "/internal/assistant/sessions/x/cancel"},
                                                        {"POST", "/internal/assistant/command"},
                                                        {"POST", "/internal/assistant/actions"},
                                                        {"POST", "/internal/assistant/actions/x/decide"},
                                                        {"GET", "/internal/tasks/A-1/diff"},
                                                        {"GET", "/internal/logs/worker/tail"},
                                                        {"GET", "/internal/analytics/summary"},
                                                        {"GET", "/internal/repos"},
                                                        {"GET", "/internal/templates"}}) {
    EXPECT_EQ(worker.Api().WithoutToken().Call(method, path, "{}").Status, 401) << path;
  }
  const json::Value capabilities = worker.Api().Get("/internal/assistant/capabilities").JSON();
  EXPECT_TRUE(capabilities["tools"].Bool()) << json::Encode(capabilities);
}

}  // namespace
}  // namespace qv::test
