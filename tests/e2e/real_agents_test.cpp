// The agent programs themselves, run by the worker against a stand-in of their model API (see real_agents.h).

#include "e2e/real_agents.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/path.h"
#include "base/text.h"
#include "e2e/task_fixture.h"
#include "os/env.h"
#include "os/fs.h"
#include "platform/config/config.h"
#include "support/eventually.h"
#include "support/isolation.h"
#include "support/matchers.h"
#include "support/model_api.h"
#include "support/temp_dir.h"

namespace qv::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The model API comes first, since the worker's settings name it.
struct WithModelApi {
  explicit WithModelApi(const Program& program) : api_(program.Dialect) {}

  ModelApi api_;
  TempDir codex_home_;
};

constexpr std::string_view kMarker = "Write the greeting file.";

class RealAgentUnixTest : protected WithModelApi,
                          public TaskFixture,
                          public ::testing::WithParamInterface<Program> {
 protected:
  RealAgentUnixTest() : WithModelApi(GetParam()), TaskFixture(Settings(), Options()) {
    const Program& program = GetParam();
    Must(os::MkdirAll(InstallDir(program)));
    worker_.GiveToWorker(InstallDir(program));
    worker_.GiveToWorker(path::Dir(checkout_.Path()));
    if (program.Dialect == ModelApi::kChatCompletions) {
      db_.SetSetting("pi_endpoints", PiEndpoints(api_));
    }
    db_.SetSetting("agent_vendors",
                   json::Object{{std::string(program.Vendor), json::Object{{"active", true}}}});
    db_.SetSetting("system_llm_vendor", std::string(program.Vendor));
    db_.SetSetting("system_llm_mode", "api");
    worker_.Start();
  }

  config::Values Settings() const {
    const Program& program = GetParam();
    config::Values settings{{"AGENT_CLI_DIR", InstallDir(program)}, {"AGENT_CLI_AUTO_INSTALL", "true"}};
    if (program.Dialect == ModelApi::kMessages) {
      // As a user would keep them, in the .env file.
      settings.emplace("ANTHROPIC_API_KEY", "sk-ant-test-0000");
      settings.emplace("ANTHROPIC_BASE_URL", api_.BaseURL());
    }
    if (program.Dialect == ModelApi::kResponses) settings.emplace("OPENAI_API_KEY", "sk-test-0000");
    return settings;
  }

  WorkerOptions Options() {
    const Program& program = GetParam();
    WorkerOptions options{.Start = false, .ScriptedAgent = false, .Unprivileged = program.Binary == "claude"};
    // The worker's own short questions go to the stand-in too. Their addresses are read from the process's
    // environment alone, never from the .env file.
    options.Env.Set("LLM_API_URL_ANTHROPIC", api_.URL("/v1/messages"));
    options.Env.Set("LLM_API_URL_OPENAI", api_.URL("/v1/chat/completions"));
    options.Env.Set("LLM_API_URL_GOOGLE", api_.URL("/v1beta/models/%s:%s"));
    if (os::IsDir(NodeFolder())) options.Env.Set("PATH", NodeFolder() + ":" + os::Getenv("PATH"));
    if (program.Dialect == ModelApi::kResponses) {
      // The way to an OpenAI-compatible server is the program's own configuration.
      codex_home_.Write("config.toml", fmt::format("model_provider = \"fake\"\n"
                                                   "[model_providers.fake]\n"
                                                   "name = \"fake\"\n"
                                                   "base_url = \"{}\"\n"
                                                   "wire_api = \"responses\"\n"
                                                   "env_key = \"OPENAI_API_KEY\"\n",
                                                   api_.BaseURL()));
      options.Env.Set("CODEX_HOME", codex_home_.Path());
    }
    return options;
  }

  // Waits until it has run. The first task of a build cache also waits for the program's install.
  FiledTask Greet(int64_t repo) {
    const FiledTask task = SubmitGreeting(repo);
    if (!Eventually([&] { return db_.Count("pgqueuer WHERE status IN ('queued', 'picked')") == 0; }, 5min)) {
      throw std::runtime_error("the queue never emptied");
    }
    return task;
  }

  FiledTask SubmitGreeting(int64_t repo) {
    const Program& program = GetParam();
    json::Object fields{{"repo_id", repo},
                        {"title", "Greet"},
                        {"description", std::string(kMarker)},
                        {"agent_vendor", std::string(program.Vendor)},
                        {"claude_mode", "api"},
                        {"git_flow", "branch"}};
    if (!program.Model.empty()) fields.Set("claude_model", std::string(program.Model));
    return worker_.Submit(fields);
  }

  void StoreSecret(std::string_view name, std::string_view value) const {
    const json::Object body{{"ref", fmt::format("global/{}", name)}, {"value", std::string(value)}};
    const ApiResponse stored = worker_.Api().Post("/internal/vault/secrets", json::Encode(body));
    if (stored.Status != 200) throw std::runtime_error("the vault refused the key: " + stored.Refusal());
  }
};

TEST_P(RealAgentUnixTest, DeliversWhatTheProgramWroteFromAHostedAndALocalRepository) {
  api_.Writes(std::string(kMarker), {{"greeting.txt", "hello"}});
  // A kind that the task's words would not suggest, so that only the model's answer gives it.
  api_.Says("one kind word", "docs");
  const json::Object checks{{"test_cmd", "grep -q hello greeting.txt"}};
  for (const bool local : {false, true}) {
    SCOPED_TRACE(local ? "local" : "hosted");
    const FiledTask task = Greet(local ? AddLocalRepo(checks) : AddHostedRepo(checks));
    ASSERT_EQ(worker_.StatusOf(task), "test") << TaskLog(task) << AgentSaid(task);
    EXPECT_THAT(host_.Origin().Show(BranchOf(task), "greeting.txt"), HasSubstr("hello"));
    // The worker asked its own question of the same stand-in, and could read the answer.
    EXPECT_TRUE(Eventually([&] {
      return db_.Count("tasks WHERE id = $1 AND (work_kind, work_kind_source) = ('docs', 'classifier')",
                       task.ID) == 1;
    })) << db_.Get<std::string>("SELECT concat_ws(' ', work_kind, work_kind_source) FROM tasks WHERE id = $1",
                                task.ID);
  }
  EXPECT_EQ(InstalledVersion(GetParam()), (*config::Current()).*GetParam().Pin);
}

TEST_P(RealAgentUnixTest, AFailedCheckResumesTheSessionAndEachRunIsStoredAsTheProgramReportedIt) {
  api_.Writes(std::string(kMarker), {{"greeting.txt", "hello"}, {"farewell.txt", "bye"}});
  const FiledTask task = Greet(AddHostedRepo({{"test_cmd", "test -f farewell.txt"}}));
  ASSERT_EQ(worker_.StatusOf(task), "test") << TaskLog(task) << AgentSaid(task);
  EXPECT_THAT(host_.Origin().Show(BranchOf(task), "farewell.txt"), HasSubstr("bye"));

  // Both attempts were one conversation: the second one's requests carry the first one's tool call.
  EXPECT_EQ(api_.ToolCalls(), 2);
  // The worker's own questions, which offer no tools, may come in between.
  const std::vector<RecordedRequest> requests = api_.Server().Requests();
  const auto last_turn = std::ranges::find_if(requests.rbegin(), requests.rend(), [](const auto& request) {
    return request.Body.contains(R"("tools")");
  });
  ASSERT_NE(last_turn, requests.rend());
  EXPECT_THAT(last_turn->Body, HasSubstr("_greeting.txt"));
  EXPECT_THAT(db_.All<std::string>(
                  "SELECT DISTINCT coalesce(session_id, '') FROM task_runs WHERE task_id = $1", task.ID),
              ElementsAre(Not(IsEmpty())));

  // Each attempt had two answers of the model, and its run stores what the program made of them. Claude Code
  // prices its model at $3 and $15 a million tokens, as the Pi endpoint here does; Codex reports no cost.
  const Program& program = GetParam();
  const std::string cost = program.Dialect == ModelApi::kResponses ? "0.0000" : "0.1170";
  const std::string run = fmt::format("{} {} {} {}", 2 * ModelApi::kInputTokens, 2 * ModelApi::kOutputTokens,
                                      program.TurnsPerAttempt, cost);
  EXPECT_THAT(
      db_.All<std::string>("SELECT concat_ws(' ', m.tokens_in, m.tokens_out, r.turns, r.cost_usd) "
                           "FROM task_runs r JOIN run_metrics m ON m.run_id = r.id AND m.role = 'author' "
                           "WHERE r.task_id = $1 ORDER BY r.id",
                           task.ID),
      ElementsAre(run, run));
}

// The name under which the operator keeps the program's key, as the advice on a refused key names it.
std::string KeyName(const Program& program) {
  if (program.Dialect == ModelApi::kMessages) return "ANTHROPIC_API_KEY";
  if (program.Dialect == ModelApi::kResponses) return "OPENAI_API_KEY";
  return "PI_FAKE_API_KEY";
}

TEST_P(RealAgentUnixTest, ATaskParkedByARefusedKeyRunsOnceTheKeyIsStoredAnew) {
  const Program& program = GetParam();
  const std::string name = KeyName(program);
  // The keys live in the vault here, which a line of the .env file would outrank.
  ASSERT_EQ(worker_.Stop(), 0);
  worker_.Configure({{"ANTHROPIC_API_KEY", ""}, {"OPENAI_API_KEY", ""}});
  if (program.Dialect == ModelApi::kChatCompletions) db_.SetSetting("pi_endpoints", PiEndpoints(api_, name));
  worker_.Start();
  StoreSecret(name, "sk-revoked-0000");
  api_.RequireKey("sk-working-0000");
  api_.Writes(std::string(kMarker), {{"greeting.txt", "hello"}});

  const FiledTask task = SubmitGreeting(AddHostedRepo());
  ASSERT_TRUE(Eventually(
      [&] {
        return db_.Count(
                   "pgqueuer WHERE status = 'queued' AND execute_after > NOW() + interval '25 minutes'") == 1;
      },
      5min))
      << TaskLog(task) << AgentSaid(task);
  EXPECT_THAT(TaskLog(task), HasSubstr(fmt::format("Fix {} in Secrets and retry.", name)));
  EXPECT_GT(api_.Refused(), 0);

  StoreSecret(name, "sk-working-0000");
  ASSERT_TRUE(Eventually([&] { return worker_.StatusOf(task) == "test"; }, 3min))
      << worker_.StatusOf(task) << TaskLog(task) << AgentSaid(task);
  EXPECT_THAT(host_.Origin().Show(BranchOf(task), "greeting.txt"), HasSubstr("hello"));
}

INSTANTIATE_TEST_SUITE_P(Each, RealAgentUnixTest, ::testing::Values(kClaude, kCodex, kPi),
                         ::testing::PrintToStringParamName());

}  // namespace
}  // namespace qv::test
