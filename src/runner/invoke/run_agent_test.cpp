#include "runner/invoke/run_agent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/path.h"
#include "base/text.h"
#include "gitops/testing.h"
#include "mcp/mcpreg/review/review.h"
#include "mcp/mcpreg/store/store.h"
#include "mcp/testing.h"
#include "runner/core/process_marks.h"
#include "runner/invoke/git_env.h"
#include "runner/invoke/testing.h"
#include "support/matchers.h"

namespace qv::runner {
namespace {

using test::Must;
using test::Script;
using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsSupersetOf;
using testing::Not;
using testing::Pair;
using testing::StartsWith;

class RunAgentTest : public test::InvocationFixture {
 protected:
  RunAgentTest() { agent_.Always(Script().ClaudeSucceeds()); }

  test::AgentCall Run(const AgentInvocation& invocation) {
    RunAgent(ctx_, runner_, invocation);
    const std::vector<test::AgentCall> calls = agent_.Calls();
    return calls.at(calls.size() - 1);
  }
};

TEST_F(RunAgentTest, AnAgentGetsItsPlainSecretsAndNothingElseOfValue) {
  secrets_.AddHidden("repo:1/HIDDEN", "hidden-value");
  config_.SetEnv("DATABASE_URL", "postgresql://worker:db-password@localhost/db");
  config_.SetEnv("INTERNAL_API_TOKEN", "worker-token");
  config_.SetEnv("WORKER_HOST", "0.0.0.0");

  for (const std::string_view vendor : {"anthropic", "openai", "google"}) {
    AgentInvocation invocation = For(vendor);
    invocation.Prompt = "Use plain-value and hidden-value.";
    invocation.SecretEnv = {{"PLAIN", "plain-value"}, {"HIDDEN", "hidden-value"}, {"PATH", "shadowing"}};
    const test::AgentCall call = Run(invocation);

    EXPECT_THAT(call.Env, IsSupersetOf({Pair("PLAIN", "plain-value"), Pair("TASK_KEY", "AB-1"),
                                        Pair("WORKER_URL", "http://127.0.0.1:8000")}));
    EXPECT_EQ(call.Env.at("AGENT_TASK_MARK"), TaskMark(runner_.Pool, task_).Value);
    EXPECT_EQ(call.Env.at("AGENT_SECRET_TOKEN").size(), 48u);
    EXPECT_FALSE(ContainsAnyOf(json::Encode(call.Env), {"hidden-value", "DATABASE_URL", "worker-token",
                                                        "shadowing", "QUORVANTELISK_"}))
        << vendor;
    EXPECT_THAT(call.Text(), HasSubstr("Use [PLAIN:secret] and [repo:1/HIDDEN].\n\n## Hidden credentials"));
    EXPECT_THAT(call.Text(), HasSubstr(R"(-d '{"argv":["sh","-c","your-command --token \"$HIDDEN\""],)"));
  }
  EXPECT_EQ(json::Encode(Events(task_, "secret_injected").at(0)), R"({"count":1,"names":["PLAIN"]})");
  EXPECT_EQ(json::Encode(Events(task_, "secret_brokered").at(0)), R"({"count":1,"names":["HIDDEN"]})");
  EXPECT_THAT(LogLines().at(0), StartsWith("stderr: [secrets] 2 secret value(s) removed"));
}

TEST_F(RunAgentTest, OnlyATaskThatCallsTheWorkerLearnsItsAddress) {
  secrets_.AddHidden("repo:1/HIDDEN", "hidden-value");
  AgentInvocation invocation = For("anthropic");
  EXPECT_FALSE(Run(invocation).Env.contains("WORKER_URL"));

  runner_.Caps.KelmLanes = true;
  invocation.Env = {{"WORKER_URL", "http://given"}, {"TASK_KEY", "other"}, {"QUORVANTELISK_OWN", "1"}};
  EXPECT_THAT(Run(invocation).Env, IsSupersetOf({Pair("WORKER_URL", "http://given"), Pair("TASK_KEY", "AB-1"),
                                                 Pair("QUORVANTELISK_OWN", "1")}));

  invocation = For("anthropic");
  invocation.TaskKey.clear();
  invocation.SecretEnv = {{"HIDDEN", "hidden-value"}};
  const test::AgentCall keyless = Run(invocation);
  EXPECT_FALSE(ContainsAnyOf(json::Encode(keyless.Env), {"WORKER_URL", "AGENT_SECRET_TOKEN", "HIDDEN"}));
  EXPECT_EQ(keyless.Stdin, "Do the work.");
  EXPECT_TRUE(log_.Contains("hidden secrets withheld"));
}

TEST_F(RunAgentTest, AMegabytePromptArrivesWhole) {
  for (const std::string_view vendor : {"anthropic", "openai"}) {
    AgentInvocation invocation = For(vendor);
    invocation.Prompt = Repeat("é \"line\"\n", 110'000);
    EXPECT_TRUE(Run(invocation).Stdin == invocation.Prompt) << vendor;
  }
}

TEST_F(RunAgentTest, HostFoldersAreMaskedButAttachmentsStayReachable) {
  AgentInvocation invocation = For("anthropic");
  invocation.Files = {config_.Root().Path("logs/spec.pdf")};
  invocation.Prompt = config_.Root().Path() + " holds " + invocation.Files[0];
  const test::AgentCall call = Run(invocation);
  EXPECT_THAT(call.Stdin, StartsWith("[Agent-Root] holds " + invocation.Files[0] + "\n\nPaths shown as"));
  EXPECT_EQ(call.Env.at("AGENT_ROOT"), config_.Root().Path());
}

TEST_F(RunAgentTest, SandboxedCodexTrustsItsFoldersAndGetsItsDeployment) {
  config_.Set("OPENAI_API_VERSION", "2026-01");
  AgentInvocation invocation = For("openai");
  invocation.AddDirs = {work_.Mkdir("a[1]"), work_.Path() + "/", "relative"};
  invocation.GitPush = {"http.extraHeader", "Authorization: push-token", {}};
  const test::AgentCall call = Run(invocation);
  EXPECT_THAT(call.Env,
              IsSupersetOf({Pair("GIT_CONFIG_COUNT", "3"), Pair("GIT_CONFIG_KEY_1", "safe.directory"),
                            Pair("GIT_CONFIG_KEY_2", "http.extraHeader"),
                            Pair("AZURE_OPENAI_API_VERSION", "2026-01")}));
  EXPECT_EQ(call.Env.at("GIT_CONFIG_VALUE_0"), path::ToSlash(work_.Path()));
  EXPECT_FALSE(call.Env.contains("AZURE_OPENAI_ENDPOINT"));
  EXPECT_THAT(LogLines(), ElementsAre(HasSubstr("contains glob characters (*?[])")));

  invocation.Unsandboxed = true;
  EXPECT_EQ(Run(invocation).Env.at("GIT_CONFIG_COUNT"), "1");
  EXPECT_EQ(LogLines().size(), 1u);
}

TEST(GitEnvTest, AMalformedCountLeavesTheEnvironmentAlone) {
  for (const auto& [before, after] :
       {std::pair("2", "3"), {"10000", "10001"}, {"10001", "10001"}, {"-1", "-1"}, {"two", "two"}}) {
    proc::Env env{{"GIT_CONFIG_COUNT", before}};
    AppendGitConfig(env, "key", "value");
    EXPECT_EQ(env.Get("GIT_CONFIG_COUNT"), after);
    EXPECT_EQ(env.Has(fmt::format("GIT_CONFIG_KEY_{}", before)), std::string_view(before) != after);
  }
}

// A sandboxed agent's run leaves the repository's own hooks and the programs of its own configuration out of
// the worker's git, and the task's log says which; a run without a sandbox says nothing of them.
using RunAgentUnixTest = RunAgentTest;

TEST_F(RunAgentUnixTest, ASandboxedRunNamesTheRepositorysHooksThatDoNotRun) {
  const test::GitRepo repo = test::GitRepo::Init(work_.Path());
  test::InstallHook(repo, "pre-commit", "exit 0");
  repo.Git({"config", "filter.up.clean", "tr a-z A-Z"});
  repo.Git({"config", "core.pager", "less"});
  // Where git sends is the operator's while the note says so, sandbox or not.
  repo.Git({"config", "url.https://mirror.test/.insteadOf", "https://host.test/"});
  Run(For("openai"));
  EXPECT_THAT(
      LogLines(),
      Contains(HasSubstr("own hooks (pre-commit) and own program, network and signing settings (core.pager, "
                         "filter.up.clean) do not run in the worker's git")));
  const size_t lines = LogLines().size();
  Run(For("anthropic"));
  EXPECT_EQ(LogLines().size(), lines);
}

TEST_F(RunAgentTest, NothingStartsWhenThePreparationFails) {
  AgentInvocation invocation = For("anthropic");
  invocation.SessionID = "resumed";
  config_.Set("LOG_DIR", work_.Write("a-file", ""));
  EXPECT_THAT(RunAgent(ctx_, runner_, invocation).Error,
              StartsWith("could not prepare the MCP configuration: "));

  config_.Set("CLAUDE_BIN", "no-such-program");
  const std::string message = invocation.Backend->NotInstalledMessage();
  EXPECT_EQ(RunAgent(ctx_, runner_, invocation),
            (vendors::AgentResult{.SessionID = "resumed", .ExitCode = -1, .Error = message}));
  EXPECT_EQ(LogLines().at(1), "stderr: " + message);
  EXPECT_TRUE(agent_.Calls().empty());
}

TEST_F(RunAgentTest, ARepositorysServersAreMountedAndTheirCallsAudited) {
  const std::vector<mcp::Tool> tools{test::ReadTool("get"), test::WriteTool("add")};
  test::McpFake docs(tools);
  const int64_t repo = db_.InsertRepo();
  const int64_t server = Must(mcpreg::CreateServer(ctx_, db_.Pool(), docs.Definition("docs"))).ID;
  const auto listed = Must(mcpreg::ApplyDiscovery(ctx_, db_.Pool(), server, test::Listing(tools)));
  Must(mcpreg::Approve(ctx_, db_.Pool(), server, listed.Hash, {{"get", "allow"}, {"add", "allow"}}, "me"));
  Must(mcpreg::SetRepoServers(ctx_, db_.Pool(), repo, {server}));

  const test::ScopedEnv claude_home("CLAUDE_CONFIG_DIR", work_.Path());
  work_.Write("projects/p/preset.jsonl",
              R"({"message":{"content":[{"type":"tool_use","id":"1","name":"mcp__docs__get"}]}})");
  AgentInvocation invocation = For("anthropic");
  invocation.NewSessionID = "preset";
  invocation.DisallowedTools = "Edit";
  invocation.MCP = {.RepoID = repo, .Mode = "repo", .ReadOnly = true};

  const test::AgentCall call = Run(invocation);
  EXPECT_EQ(call.ArgAfter("--disallowedTools"), "Edit,mcp__docs__add");
  EXPECT_THAT(call.Stdin, HasSubstr("- docs: get"));
  EXPECT_THAT(EventTypes(task_), ElementsAre("mcp_servers_mounted", "mcp_tool_call"));

  invocation.MCP.reset();
  EXPECT_THAT(Run(invocation).Text(), Not(HasSubstr("docs")));
}

}  // namespace
}  // namespace qv::runner

namespace qv::runner {
namespace {

TEST_F(RunAgentTest, AFailureThatTheProgramExplainsElsewhereCarriesItsWords) {
  secrets_.Add("global/TOKEN", "tok-s3cr3t");
  const std::vector<std::pair<Script, std::string>> cases{
      {Script().PrintErr("starting\nerror: unknown option '--frobnicate' tok-s3cr3t\n").Exit(2),
       "starting\nerror: unknown option '--frobnicate' [global/TOKEN]"},
      {Script().ClaudeAnswers({.Result = "Not logged in · Please run /login", .IsError = true}),
       "Not logged in · Please run /login"},
      {Script().Exit(3), "exit code 3"},
  };
  for (const auto& [script, error] : cases) {
    agent_.Once(script);
    const vendors::AgentResult result = RunAgent(ctx_, runner_, For("anthropic"));
    EXPECT_NE(result.ExitCode, 0);
    EXPECT_EQ(result.Error, error);
  }
}

TEST_F(RunAgentTest, AResumedSessionCostsOnlyWhatItsTotalGrewBy) {
  db_.Exec("UPDATE task_runs SET session_id = 'sess-1', cost_usd = 0.25 WHERE id = $1", run_);
  db_.Insert("task_runs", {{"task_id", task_}, {"attempt", 2}, {"session_id", "sess-1"}, {"cost_usd", 0.5}});
  const int64_t resumed = db_.Insert("task_runs", {{"task_id", task_}, {"attempt", 3}});
  agent_.Once(Script().ClaudeAnswers({.CostUSD = 1.0}));

  AgentInvocation invocation = For("anthropic");
  invocation.SessionID = "sess-1";
  invocation.RunID = resumed;
  EXPECT_DOUBLE_EQ(RunAgent(ctx_, runner_, invocation).CostUSD, 0.25);

  // A new session keeps what was reported.
  agent_.Once(Script().ClaudeAnswers({.CostUSD = 1.0}));
  EXPECT_DOUBLE_EQ(RunAgent(ctx_, runner_, For("anthropic")).CostUSD, 1.0);
}

}  // namespace
}  // namespace qv::runner

namespace qv::runner {
namespace {

TEST_F(RunAgentTest, CodexMissingItsKeyUnderTheSubscriptionModeSaysWhichModeUsesTheKey) {
  const std::string missing = "Missing environment variable: `OPENAI_API_KEY`.";
  const Script told[] = {
      Script().PrintErr("Error: " + missing + "\n").Exit(1),
      Script().Print(R"({"type":"error","message":")" + missing + "\"}\n").Exit(1),
  };
  for (const Script& script : told) {
    for (const std::string_view mode : {"max", "api"}) {
      SCOPED_TRACE(mode);
      agent_.Once(script);
      AgentInvocation invocation = For("openai");
      invocation.ClaudeMode = std::string(mode);
      const vendors::AgentResult result = RunAgent(ctx_, runner_, invocation);
      // What a task shows of its failure.
      const std::string shown = FirstNonEmpty(Join(result.Errors, "; "), result.Error);
      EXPECT_THAT(shown, HasSubstr(missing));
      if (mode == "max") {
        EXPECT_THAT(shown, HasSubstr("billing mode `max`, which uses Codex's own login"));
        EXPECT_THAT(shown, HasSubstr(R"(give the task "claude_mode": "api")"));
        EXPECT_THAT(LogLines(), Contains(HasSubstr("stderr: Codex runs in billing mode `max`")));
      } else {
        EXPECT_THAT(shown, Not(HasSubstr("billing mode")));
      }
    }
  }
}

}  // namespace
}  // namespace qv::runner
