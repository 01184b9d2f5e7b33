// The agent programs themselves as MCP clients of quorvantelisk-mcp, configured as their documentation says:
// `claude mcp add` for Claude Code, the [mcp_servers] table of its config.toml for Codex. Their model is the
// loopback stand-in of real_agents.h, which calls one of the bridge's tools; the bridge answers from a
// running worker, and the program hands the answer back to the model.

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backends/cliinstall/cliinstall.h"
#include "backends/vendors/registry.h"
#include "base/json.h"
#include "e2e/real_agents.h"
#include "os/env.h"
#include "os/fs.h"
#include "platform/config/testing.h"
#include "platform/proc/proc.h"
#include "support/daemon.h"
#include "support/eventually.h"
#include "support/git_repo.h"
#include "support/matchers.h"
#include "support/model_api.h"
#include "support/programs.h"
#include "support/temp_dir.h"
#include "support/worker.h"

namespace qv::test {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr std::string_view kToolPrompt = "Look this up with the Quorvantelisk tools.";
constexpr std::string_view kPeerToken = "peer-token-of-the-agent";

// The program at its pin in the build cache, installed as the worker installs it if it is not there yet.
std::string Installed(const Program& program) {
  const ScopedConfig config{{"AGENT_CLI_DIR", InstallDir(program)}, {"AGENT_CLI_AUTO_INSTALL", "true"}};
  const vendors::Backend& backend = vendors::Get(program.Vendor);
  const CancelScope limit = Context::Background().WithTimeout(10min);
  if (!cliinstall::EnsureCLI(limit, backend)) {
    throw std::runtime_error(fmt::format("{} could not be installed", program.Binary));
  }
  return backend.ResolveBin();
}

// A TOML string, whose escapes are those of JSON.
std::string Toml(std::string_view text) { return json::Encode(json::Value(std::string(text))); }

class RealMcpClientUnixTest : public ::testing::TestWithParam<Program> {
 protected:
  RealMcpClientUnixTest() : api_(GetParam().Dialect), program_(Installed(GetParam())) {
    EXPECT_EQ(InstalledVersion(GetParam()), (*config::Current()).*GetParam().Pin);
    if (Codex()) home_.Write(".codex/config.toml", CodexConfig());
  }

  bool Codex() const { return GetParam().Dialect == ModelApi::kResponses; }

  // Built from nothing: the program's own home, and the way to the stand-in.
  proc::Env Env() const {
    proc::Env env;
    env.Set("PATH", os::IsDir(NodeFolder()) ? NodeFolder() + ":" + os::Getenv("PATH") : os::Getenv("PATH"));
    env.Set("HOME", home_.Path());
    // Else Claude Code keeps its sessions' scratch and sockets in the machine's temporary folder, where they
    // outlive the test.
    env.Set("TMPDIR", tmp_.Path());
    if (Codex()) {
      env.Set("OPENAI_API_KEY", "sk-test-0000");
      env.Set("QUORVANTELISK_PEER_TOKEN", std::string(kPeerToken));
    } else {
      env.Set("ANTHROPIC_API_KEY", "sk-ant-test-0000");
      env.Set("ANTHROPIC_BASE_URL", api_.BaseURL());
      env.Set("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
    }
    return env;
  }

  // Runs the program in the project's folder, and fails the test unless it succeeds.
  std::string Run(const std::vector<std::string>& argv, std::string input = {}) const {
    const CancelScope limit = Context::Background().WithTimeout(3min);
    const proc::Output output =
        Must(proc::Run(limit, argv, {.WorkDir = project_.Path(), .Env = Env(), .Stdin = std::move(input)}));
    EXPECT_EQ(output.ExitCode, 0) << fmt::format("{}\n{}\n{}", fmt::join(argv, " "), output.Stdout,
                                                 output.Stderr);
    return output.Stdout;
  }

  // The model's provider, and the servers that `servers_` names.
  std::string CodexConfig() const {
    return fmt::format(
        "model_provider = \"fake\"\n"
        "[model_providers.fake]\n"
        "name = \"fake\"\n"
        "base_url = {}\n"
        "wire_api = \"responses\"\n"
        "env_key = \"OPENAI_API_KEY\"\n{}",
        Toml(api_.BaseURL()), servers_);
  }

  // quorvantelisk-mcp on standard input and output, with the worker's address and token.
  void AddLocalServer() {
    const std::string bridge = ProgramPath("quorvantelisk-mcp");
    const std::string worker_url = worker_.Api().URL();
    const std::string token(Worker::kToken);
    if (!Codex()) {
      Run({program_, "mcp", "add", "quorvantelisk", "-e", "QUORVANTELISK_WORKER_URL=" + worker_url, "-e",
           "QUORVANTELISK_TOKEN=" + token, "--", bridge});
      return;
    }
    servers_ += fmt::format(
        "[mcp_servers.quorvantelisk]\n"
        "command = {}\n"
        "env = {{ QUORVANTELISK_WORKER_URL = {}, QUORVANTELISK_TOKEN = {} }}\n",
        Toml(bridge), Toml(worker_url), Toml(token));
    home_.Write(".codex/config.toml", CodexConfig());
  }

  // quorvantelisk-mcp serving streamable HTTP to a peer of the dashboard that may use `repo_id`.
  void AddRemoteServer(int64_t repo_id) {
    worker_.DB().Exec(
        "INSERT INTO a2a_peers (name, slug, token_sha256, allowed_repo_ids) "
        "VALUES ('Agent', 'agent', encode(sha256(convert_to($1, 'UTF8')), 'hex'), ARRAY[$2::int])",
        std::string(kPeerToken), repo_id);
    const int port = FreePort();
    remote_ = std::make_unique<Daemon>(os::Command{
        .Argv = {ProgramPath("quorvantelisk-mcp")},
        .Env = std::vector<std::string>{
            "PATH=" + os::Getenv("PATH"), "HOME=" + home_.Path(), "QUORVANTELISK_MCP_TRANSPORT=http",
            "QUORVANTELISK_MCP_HOST=127.0.0.1", fmt::format("QUORVANTELISK_MCP_PORT={}", port),
            "QUORVANTELISK_WORKER_URL=" + worker_.Api().URL(), "QUORVANTELISK_WEB_URL=" + worker_.Web().URL(),
            "QUORVANTELISK_TOKEN=" + std::string(Worker::kToken)}});
    if (!Eventually([&] { return remote_->Output().contains("serving Streamable HTTP"); })) {
      throw std::runtime_error("quorvantelisk-mcp did not serve: " + remote_->Output());
    }
    const std::string url = fmt::format("http://127.0.0.1:{}/mcp", port);
    if (!Codex()) {
      Run({program_, "mcp", "add", "--transport", "http", "quorvantelisk", url, "--header",
           "Authorization: Bearer " + std::string(kPeerToken)});
      return;
    }
    servers_ += fmt::format(
        "[mcp_servers.quorvantelisk]\n"
        "url = {}\n"
        "bearer_token_env_var = \"QUORVANTELISK_PEER_TOKEN\"\n",
        Toml(url));
    home_.Write(".codex/config.toml", CodexConfig());
  }

  // Gives the program the prompt as a user would, allowing the one tool, and returns what it printed.
  std::string Ask(std::string_view tool) const {
    if (!Codex()) {
      return Run({program_, "-p", std::string(kToolPrompt), "--output-format", "json", "--model",
                  std::string(GetParam().Model), "--allowedTools",
                  fmt::format("mcp__quorvantelisk__{}", tool)});
    }
    return Run({program_, "exec", "--json", "--skip-git-repo-check", "-c",
                "check_for_update_on_startup=false", "-c", "analytics.enabled=false", "-c",
                "features.plugins=false", "--model", std::string(GetParam().Model), "-"},
               std::string(kToolPrompt));
  }

  ModelApi api_;
  const std::string program_;
  Worker worker_{{.WithWeb = true}};
  const GitRepo repo_ = GitRepo::Create({{"fence.py", "def paint_the_fence(colour):\n    return colour\n"}});
  TempDir home_;
  TempDir tmp_;
  TempDir project_;
  std::string servers_;
  std::unique_ptr<Daemon> remote_;
};

TEST_P(RealMcpClientUnixTest, ItsModelCallsAToolOverStandardInputAndReadsTheWorkersAnswer) {
  const FiledTask task =
      worker_.FileTask({{"repo_id", worker_.AddRepo(repo_)}, {"title", "Paint the fence"}});
  api_.Calls(std::string(kToolPrompt), "task_status", {{"task_key", task.Key}});
  AddLocalServer();

  const std::string said = Ask("task_status");
  EXPECT_EQ(api_.ToolCalls(), 1) << said;
  // What the worker knows of the task came back to the model in the program's next request.
  EXPECT_THAT(api_.ToolResults(), ElementsAre(AllOf(HasSubstr("Paint the fence"), HasSubstr(task.Key))))
      << said;
  EXPECT_THAT(said, HasSubstr("Paint the fence"));
}

TEST_P(RealMcpClientUnixTest, ItsModelCallsAToolOverStreamableHttpUnderThePeersToken) {
  const int64_t repo_id = worker_.AddRepo(repo_);
  api_.Calls(std::string(kToolPrompt), "repo_map", {{"repo_id", repo_id}});
  AddRemoteServer(repo_id);

  const std::string said = Ask("repo_map");
  EXPECT_EQ(api_.ToolCalls(), 1) << said << remote_->Output();
  // The worker mapped the repository that the peer may use.
  EXPECT_THAT(api_.ToolResults(), ElementsAre(HasSubstr("paint_the_fence"))) << said << remote_->Output();
}

INSTANTIATE_TEST_SUITE_P(Each, RealMcpClientUnixTest, ::testing::Values(kClaude, kCodex),
                         ::testing::PrintToStringParamName());

}  // namespace
}  // namespace qv::test
