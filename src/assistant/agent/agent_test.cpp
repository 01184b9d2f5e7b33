/*
 * Tests the agent turn with a scripted program in place of the real one. A script prints the lines
 * of a run; the tests then check the events passed to the caller, the returned session or error,
 * and the arguments and input that the program was started with. The fixture points the
 * configuration at the scripted program and holds one secret, so that redaction shows both in the
 * prompt and in tool results.
 */
#include "assistant/agent/agent.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "os/fs.h"
#include "platform/config/testing.h"
#include "skills/format/testing.h"
#include "support/database.h"
#include "support/scripted_agent.h"
#include "vault/testing.h"

namespace qv::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string Delta(std::string_view text, std::string_view session = "cli-1") {
  return json::Encode(json::Object{
             {"type", "stream_event"},
             {"session_id", session},
             {"event", json::Object{{"type", "content_block_delta"},
                                    {"index", 0},
                                    {"delta", json::Object{{"type", "text_delta"}, {"text", text}}}}}}) +
         "\n";
}

// The closing line of a run. It carries usage whatever the subtype, which is why failing runs
// below still yield a usage event. The name hides qv::Result in this namespace, so the fixture has
// to write ::qv::Result in full.
std::string Result(std::string_view subtype, std::string_view result = "") {
  return json::Encode(json::Object{{"type", "result"},
                                   {"subtype", subtype},
                                   {"result", result},
                                   {"usage", json::Object{{"input_tokens", 5}}}}) +
         "\n";
}

class AgentRunTest : public ::testing::Test {
 protected:
  // MCPBinary checks only that the configured path exists, so an empty file is enough.
  AgentRunTest() { mcp_env_.Set("QUORVANTELISK_MCP_BIN", config_.Root().Write("mcp-server", "")); }

  struct Run {
    ::qv::Result<std::string> Session;
    std::vector<json::Object> Events;
    std::vector<std::string> Types() const {
      std::vector<std::string> types;
      for (const json::Object& event : Events) types.push_back(event["type"].String());
      return types;
    }
  };

  Run Turn(chat::AssistantAgentRequest request) {
    Run run{Error("not run"), {}};
    run.Session = RunAssistantAgent(
        Context::Background(), [&](json::Object e) { run.Events.push_back(std::move(e)); }, nullptr, request);
    return run;
  }

  static chat::AssistantAgentRequest Request(std::string cli_session = "") {
    return {.SessionID = "ask-1",
            .CLISessionID = std::move(cli_session),
            .Vendor = "anthropic",
            .Model = "claude-sonnet-4-6",
            .Mode = "API",
            .Message = "what failed?",
            .SystemPrompt = "SYSTEM with s3cr3t-value",
            .RepoID = 4};
  }

  // The order matters: members are initialised from top to bottom, and config_ takes the path of
  // agent_. The constructor body runs after all of them, so it can already use config_ and
  // mcp_env_.
  test::ScriptedAgent agent_;
  // The spaces around the token are there to be trimmed; the configuration test expects plain
  // "tok".
  test::ScopedConfig config_{{"CLAUDE_BIN", agent_.Path()}, {"INTERNAL_API_TOKEN", " tok "}};
  test::ScopedEnv mcp_env_;
  test::ScopedSecrets secrets_{{"global/TOKEN", "s3cr3t-value"}};
};

TEST_F(AgentRunTest, RelaysTheStreamAndResumesTheProgramsSession) {
  const std::string tool_result = json::Encode(json::Object{
      {"type", "user"},
      {"message",
       json::Object{{"content", json::Array{json::Object{
                                    {"type", "tool_result"},
                                    {"tool_use_id", "t1"},
                                    {"is_error", false},
                                    {"content", json::Array{json::Object{{"text", "a"}},
                                                            json::Object{{"text", "s3cr3t-value"}}}}}}}}}});
  agent_.Always(test::Script().Print(Delta("Look") + tool_result + "\nnot json\n" + Result("success")));

  const Run first = Turn(Request());
  ASSERT_TRUE(first.Session) << first.Session.error().Message();
  EXPECT_EQ(*first.Session, "cli-1");
  EXPECT_THAT(first.Types(), ElementsAre("text_delta", "tool_result", "usage", "done"));
  // The two text parts are joined by a newline, the secret is replaced by its name, and is_error
  // is absent although the program sent it as false.
  EXPECT_EQ(first.Events[1],
            (json::Object{{"type", "tool_result"}, {"id", "t1"}, {"content", "a\n[global/TOKEN]"}}));
  EXPECT_EQ(first.Events[2]["usage"]["input_tokens"].Int(), 5);

  // The second turn hands back the session of the first, so the program must get --resume, and the
  // prompt must lack the system part that the session already holds.
  Turn(Request("cli-1"));
  const std::vector<test::AgentCall> calls = agent_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  const test::AgentCall& call = calls[0];
  EXPECT_THAT(call.Text(), HasSubstr("SYSTEM with [global/TOKEN]\n\n---\n\nwhat failed?"));
  EXPECT_THAT(call.Text(), Not(HasSubstr("s3cr3t")));
  EXPECT_FALSE(call.HasArg("--resume"));
  EXPECT_FALSE(call.HasArg("--dangerously-skip-permissions"));
  EXPECT_EQ(call.ArgAfter("--permission-mode"), "default");
  EXPECT_EQ(call.ArgAfter("--max-turns"), "24");
  EXPECT_THAT(call.ArgAfter("--allowedTools"),
              ::testing::StartsWith("Read,Glob,Grep,WebFetch,mcp__agent__wake_digest,"));
  EXPECT_THAT(call.ArgAfter("--allowedTools"), ::testing::EndsWith(",mcp__agent__workflow_start"));
  EXPECT_EQ(call.ArgAfter("--disallowedTools"),
            "Bash,Write,Edit,MultiEdit,NotebookEdit,Task,KillShell,BashOutput,mcp__agent__corpus_ingest");
  EXPECT_TRUE(call.HasArg("--strict-mcp-config"));
  EXPECT_FALSE(os::Exists(call.WorkDir)) << "the run folder is left behind";

  EXPECT_EQ(calls[1].ArgAfter("--resume"), "cli-1");
  EXPECT_THAT(calls[1].Text(), Not(HasSubstr("SYSTEM")));
}

// Each case pairs a script with its error and the events sent before it; "done" is in none, as it
// is emitted only when the turn returns no error. The stderr case prints seven lines that are not
// blank, of which the last five are kept, l3 to l7. The case with usage alone reports success yet
// fails, since usage does not count as output.
TEST_F(AgentRunTest, FailuresSayWhatWentWrong) {
  const struct {
    std::string Name;
    test::Script Does;
    std::string Error;
    std::vector<std::string> Types;
  } cases[] = {
      {"max turns",
       test::Script().Print(Delta("a") + Result("error_max_turns")),
       "agent run ended: error_max_turns",
       {"text_delta", "usage"}},
      {"failed result",
       test::Script().Print(Result("error_during_execution", "it broke")),
       "it broke",
       {"usage"}},
      {"only stderr", test::Script().PrintErr("l1\nl2\n\nl3\nl4\nl5\nl6\nl7\n"), "l3; l4; l5; l6; l7", {}},
      {"nothing", test::Script(), "the agent produced no output", {}},
      {"usage alone", test::Script().Print(Result("success")), "the agent produced no output", {"usage"}},
      {"crash after one event",
       test::Script().Print(Delta("half")).PrintErr("segfault\n").Exit(3),
       "the agent exited with status 3: segfault",
       {"text_delta"}},
  };
  for (const auto& c : cases) {
    agent_.Once(c.Does);
    const Run run = Turn(Request());
    ASSERT_FALSE(run.Session) << c.Name;
    EXPECT_EQ(run.Session.error().Message(), c.Error) << c.Name;
    EXPECT_EQ(run.Types(), c.Types) << c.Name;
  }
  // Without a SessionID the turn is refused before the program starts, so the number of calls
  // still equals the number of cases.
  EXPECT_EQ(Turn({.Vendor = "anthropic"}).Session.error().Message(),
            "an agent turn needs an assistant session");
  EXPECT_EQ(agent_.Calls().size(), std::size(cases));
}

TEST_F(AgentRunTest, InstallsTheSkillsThatTheSettingNames) {
  const test::Database db;
  for (const std::string name : {"deploy", "review"}) {
    test::WriteSkill(config_.Root(), "skills/" + name);
    db.Insert("skills", {{"name", name}, {"path", "skills/" + name}, {"enabled", true}});
  }
  const Context ctx = Context::Background();
  // The setting is not there yet, so nothing is installed. Each call gets a folder of its own,
  // which keeps the counts apart.
  EXPECT_EQ(InstallAssistantSkills(ctx, config_.Root().Mkdir("none"), "anthropic", &db.Pool()), 0);
  // Letter case and outer spaces are ignored and the empty item after the comma is dropped, so
  // this names one skill, "review".
  db.SetSetting("assistant_skills", " Review , ");
  EXPECT_EQ(InstallAssistantSkills(ctx, config_.Root().Mkdir("one"), "anthropic", &db.Pool()), 1);
  db.SetSetting("assistant_skills", "*");
  EXPECT_EQ(InstallAssistantSkills(ctx, config_.Root().Mkdir("all"), "anthropic", &db.Pool()), 2);

  agent_.Always(test::Script().Print(Delta("ok") + Result("success")));
  // The setting is still "*", so the turn installs skills and puts Skill at the end of the allowed
  // tools. In the first test, which runs without a database, the list ends one entry earlier.
  ASSERT_TRUE(RunAssistantAgent(ctx, [](json::Object) {}, &db.Pool(), Request()));
  EXPECT_THAT(agent_.Calls().back().ArgAfter("--allowedTools"),
              ::testing::EndsWith(",mcp__agent__workflow_start,Skill"));
}

TEST_F(AgentRunTest, TheMCPConfigurationNamesTheWorker) {
  config_.Set("WORKER_PORT", "8123");
  // Port 0 counts as not set, so the web address expected below falls back to 3200.
  config_.Set("WEB_PORT", "0");
  const std::string dir = config_.Root().Mkdir("run");
  const std::string file = *WriteMCPConfig(dir, "/bin/mcp", "ask-1", 9);
  EXPECT_EQ(*os::Permissions(file), os::kPrivateFile);
  const json::Value config = *json::Parse(*os::ReadFile(file));
  EXPECT_EQ(
      config["mcpServers"]["agent"],
      json::Value(json::Object{{"command", "/bin/mcp"},
                               {"args", json::Array{}},
                               {"env", json::Object{{"QUORVANTELISK_WORKER_URL", "http://127.0.0.1:8123"},
                                                    {"QUORVANTELISK_ASSISTANT_SESSION", "ask-1"},
                                                    {"QUORVANTELISK_WEB_URL", "http://127.0.0.1:3200"},
                                                    {"QUORVANTELISK_REPO_ID", "9"},
                                                    {"QUORVANTELISK_TOKEN", "tok"}}}}));
  // With a blank token and no repository, the two keys must be missing altogether, not present
  // with empty values. The second call writes the same path again, replacing the first file.
  config_.Set("INTERNAL_API_TOKEN", "");
  const json::Value bare =
      *json::Parse(*os::ReadFile(*WriteMCPConfig(dir, "/bin/mcp", "ask-1", std::nullopt)));
  EXPECT_FALSE(bare["mcpServers"]["agent"]["env"].Has("QUORVANTELISK_TOKEN"));
  EXPECT_FALSE(bare["mcpServers"]["agent"]["env"].Has("QUORVANTELISK_REPO_ID"));
}

}  // namespace
}  // namespace qv::agent
